#include "velnor/engine/engine_host.h"

#include <utility>

namespace Velnor::Engine {

EngineHost::EngineHost(std::unique_ptr<EngineProvider> provider, Logger log)
    : provider_(std::move(provider)), log_(std::move(log)) {}

std::shared_ptr<EngineObject> EngineHost::Acquire() const {
    std::lock_guard hold(currentLock_);
    return current_;
}

SignatureFacts EngineHost::Facts() const {
    std::lock_guard hold(currentLock_);
    return facts_;
}

bool EngineHost::LibraryBound() const {
    std::lock_guard hold(currentLock_);
    return bound_;
}

bool EngineHost::Reload(const std::u16string& signatureFolder) {
    const bool loaded = LoadEngine(signatureFolder);
    for (const ReloadObserver& observer : reloadObservers_) observer(loaded);
    return loaded;
}

bool EngineHost::LoadEngine(const std::u16string& signatureFolder) {
    std::lock_guard load(loadLock_);
    bool bound = provider_ && provider_->Bind();
    {
        std::lock_guard hold(currentLock_);
        bound_ = bound;
    }
    if (!bound) {
        log_("Umbrane module cannot be loaded");
        return false;
    }
    log_("Umbrane module loaded");
    std::unique_ptr<EngineObject> fresh = provider_->Create();
    if (!fresh) {
        log_("Umbrane engine cannot be initialized.");
        return false;
    }
    log_("Umbrane engine initialized.");
    std::optional<SignatureFacts> facts;
    if (fresh->Initialize(signatureFolder)) facts = fresh->ReadFacts();
    if (!facts) {
        // The engine says only that the set failed: the log names the file and why.
        std::string why;
        for (std::string_view file : {"gms.cdb", "gbs.cdb", "pes.cdb"}) {
            why = provider_->WhyNotLoaded(signatureFolder, file);
            if (!why.empty()) break;
        }
        log_("Malware signature database cannot be loaded" + (why.empty() ? "." : ": " + why) +
             "\n");
        return false;
    }
    std::shared_ptr<EngineObject> retired;
    {
        std::lock_guard hold(currentLock_);
        retired = std::exchange(current_, std::shared_ptr<EngineObject>(std::move(fresh)));
        facts_ = *facts;
    }
    // The old object goes when its last scan lets go of it, outside the lock.
    retired.reset();
    log_("Malware signature database was loaded successfully.\n");
    if (!facts->uasLoaded) {
        const std::string why = provider_->WhyNotLoaded(signatureFolder, "uas.cdb");
        log_("URL signature database is not loaded" + (why.empty() ? "" : ": " + why) +
             "; web sites are not checked against it\n");
    }
    return true;
}

bool EngineHost::TestLoad(const std::u16string& folder) {
    std::unique_ptr<EngineObject> trial;
    {
        std::lock_guard load(loadLock_);
        if (!provider_ || !provider_->Bind()) return false;
        trial = provider_->Create();
    }
    return trial && trial->Initialize(folder) && trial->ReadFacts().has_value();
}

}  // namespace Velnor::Engine
