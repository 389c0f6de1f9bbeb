#include "velnor/host/engine_host.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <utility>
#include <vector>

#include "platform/text.h"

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

bool EngineHost::LoadEngine(const std::u16string& signatureFolder,
                            const std::u16string& patchedFolder) {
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
    MergeUpdates(patchedFolder, signatureFolder);
    log_("MergeUpdates end");

    std::optional<SignatureFacts> facts;
    if (fresh->Initialize(signatureFolder)) facts = fresh->ReadFacts();
    if (!facts) {
        log_("Malware signature database cannot be loaded.\n");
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
    return true;
}

bool EngineHost::MergeUpdates(const std::u16string& patchedFolder,
                              const std::u16string& signatureFolder) {
    std::string from = platform::ToUtf8(patchedFolder);
    std::string to = platform::ToUtf8(signatureFolder);
    DIR* dir = ::opendir(from.c_str());
    if (dir == nullptr) return false;
    std::vector<std::string> names;
    bool complete = false;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (name == "success") {
            complete = true;
        } else {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    if (!complete || names.empty()) return false;
    ::mkdir(to.c_str(), 0700);
    for (const std::string& name : names) {
        std::string source = from + "/" + name;
        struct stat info {};
        // Only plain files are signature files; anything else stays where it is.
        if (::lstat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        ::rename(source.c_str(), (to + "/" + name).c_str());
    }
    return true;
}
