#include "service_updates.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include "platform/locations.h"
#include "platform/text.h"
#include "velnor/cloud/updater.h"
#include "velnor/database/settings_catalogue.h"

namespace Velnor::Host {

using Velnor::Seams::ServiceSite;
using Velnor::Seams::UpdateHooks;

// The first address of a list separated by ';' or ',', without blanks or a trailing '/'.
std::u16string FirstUpdateServer(const std::u16string& list) {
    std::u16string server = list.substr(0, list.find_first_of(u";,"));
    const size_t begin = server.find_first_not_of(u" \t");
    if (begin == std::u16string::npos) return {};
    server = server.substr(begin, server.find_last_not_of(u" \t") + 1 - begin);
    while (!server.empty() && server.back() == u'/') server.pop_back();
    return server;
}

namespace {

using Velnor::Cloud::EngineVersions;
using Velnor::Cloud::UpdateSettings;
using Velnor::Cloud::Updater;

class ServiceUpdates final : public UpdateHooks, public Velnor::Cloud::UpdateHost {
  public:
    ServiceUpdates(const ServiceSite& site, UpdateSite& host) : site_(site), host_(host) {}
    ~ServiceUpdates() override { Stop(); }

    // ---- UpdateHooks ---------------------------------------------------------------
    void RecoverAtStartup() override { Updater::RecoverAtStartup(*this); }
    bool FullDatabaseUpdate() override {
        if (!HasServer("Full database update")) return false;
        Client().CheckFullDatabaseUpdate();
        struct stat info {};
        return ::stat(SignatureFolder().c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }
    bool IsSetUp() override { return !Settings().baseUrl.empty(); }
    void ApplyNow() override {
        if (HasServer("Update")) Client().RequestApply();
    }
    void CheckNow() override {
        if (HasServer("Update check")) Client().RequestCheck();
    }
    void StopDownload() override { Client().RequestStop(); }
    std::optional<int32_t> RunningProgress() const override {
        std::lock_guard hold(lock_);
        if (!updater_ || !updater_->InProgress()) return std::nullopt;
        return static_cast<int32_t>(updater_->CurrentProgress());
    }
    // The end of start-up: the threads, and one update run (when a server is set and no
    // administrator stopped the start-up download).
    void Start() override {
        if (stop_.Wait(std::chrono::milliseconds(0))) return;
        Client().Start();
        if (!HasServer("Update")) return;
        if (!Client().RequestUnaskedApply())
            Log("No update run after start-up: a client stopped the update download; the next "
                "scheduled or requested update runs");
    }
    void Stop() override {
        stop_.Set();
        std::lock_guard hold(lock_);
        if (updater_) updater_->Stop();
    }

    // ---- UpdateHost ----------------------------------------------------------------
    std::string SignatureFolder() override { return platform::ToUtf8(site_.paths.signatureFolder); }
    std::string UpdatesFolder() override { return platform::ToUtf8(site_.paths.updatesFolder); }

    UpdateSettings Settings() override {
        UpdateSettings settings;
        const std::shared_ptr<const Velnor::Database::ServiceSettings> values = site_.Settings();
        settings.baseUrl = FirstUpdateServer(values->updateServers);
        settings.updateChannel = values->updateChannel;
        settings.deviceUniqueId = host_.DeviceUniqueId();
        // The protocol's newest operating system (4) stands for every Linux the suite runs on.
        settings.operatingSystem = 4;
        if (const char* caFile = std::getenv("VELNOR_CA_FILE")) settings.tls.caFile = caFile;
        if (!values->updateCaFile.empty()) settings.tls.caFile = platform::ToUtf8(values->updateCaFile);
        settings.publisherKeyFile =
            values->publisherKeyFile.empty()
                ? platform::UnderRoot(platform::locations::kInstallFolder) + "/UpdatePublisher.pem"
                : platform::ToUtf8(values->publisherKeyFile);
        settings.sevenZipLibrary = platform::ToUtf8(values->sevenZipLibrary);
        settings.archivePassword = values->archivePassword;
        return settings;
    }

    EngineVersions Versions() override {
        const Velnor::Engine::SignatureFacts facts = host_.Engine().Facts();
        EngineVersions versions;
        versions.gms = facts.databaseVersion;
        versions.gbs = facts.gbsVersion;
        versions.pes = facts.pesVersion;
        versions.uas = facts.uasVersion;
        versions.gmsDate = facts.databaseDate;
        return versions;
    }
    bool EngineReloading() override { return reloading_; }
    Umbrane::CreateInstanceFunction EngineFactory() override {
        return site_.engineLibrary.CreateInstance();
    }
    bool TestSignatureSet(const std::string& folder) override {
        return host_.Engine().TestLoad(platform::FromUtf8(folder));
    }
    bool ReloadEngine() override {
        reloading_ = true;
        const bool loaded = host_.ReloadEngine();
        reloading_ = false;
        return loaded;
    }

    void StoreUpdateInfo(const ServiceSystemInfoRequest& record) override {
        host_.StoreUpdateInfo(record);
    }
    void StoreCloudScanSettings(int32_t hashMB, int32_t fileMB, int32_t scanType) override {
        try {
            host_.StoreCloudScanSettings(hashMB, fileMB, scanType);
        } catch (const std::exception& error) {
            Log(std::string("Cloud scan settings not stored: ") + error.what());
        }
    }
    void ClearCloudVerdicts() override {
        try {
            host_.ForgetCloudVerdicts();
        } catch (const std::exception& error) {
            Log(std::string("Cloud verdicts not cleared: ") + error.what());
        }
    }
    void ReportProtectionStatus() override { host_.ReportProtectionStatus(); }

    void SendUpdateProgress(int32_t percent) override {
        ServiceUpdateProgressArgument progress;
        progress.Percent = percent;
        site_.events.Broadcast(ServiceEvent::MakeUpdateProgress(progress));
    }
    void SendNoUpdate() override { site_.events.Send(ServiceEventKind::NoUpdate); }
    void SendUpdateFailed() override {
        // An unreachable server or a bad package: the service goes on with its set.
        Log("Update failed; the signature set stays as it was");
        site_.events.Send(ServiceEventKind::UpdateFailed);
    }
    void SendUpdateAvailable() override { site_.events.Send(ServiceEventKind::UpdateAvailable); }
    platform::Event& StopEvent() override { return stop_; }
    void Log(std::string_view line) override {
        if (site_.log) site_.log(line);
    }

  private:
    // The update client, made on first use: its folders are known once start-up has
    // filled in the paths.
    Updater& Client() {
        std::lock_guard hold(lock_);
        if (!updater_) updater_ = std::make_unique<Updater>(*this, SwapOptionsForTests());
        return *updater_;
    }
    // Builds that carry the tests honour VELNOR_TEST_SWAP_HALT=<step>: the signature swap
    // halts before that step (1 to 6) until the service stops, so that a test can kill the
    // service in the middle of a swap. Other builds never read it.
    Velnor::Cloud::SwapOptions SwapOptionsForTests() {
        Velnor::Cloud::SwapOptions options;
#ifdef VELNOR_TEST_HOOKS
        const char* text = std::getenv("VELNOR_TEST_SWAP_HALT");
        const int halt = text != nullptr ? std::atoi(text) : 0;
        if (halt < 1 || halt > 6) return options;
        options.beforeStep = [this, halt](int step) {
            if (step != halt) return;
            Log("Signature swap halted before step " + std::to_string(step) + " for a test");
            stop_.Wait();
        };
#endif
        return options;
    }
    // Without a server there is nothing to ask: updates are off, and nothing is sent.
    bool HasServer(const char* what) {
        if (!Settings().baseUrl.empty()) return true;
        Log(std::string(what) + " is not available: no update server is set");
        return false;
    }
    ServiceSite site_;
    UpdateSite& host_;
    platform::Event stop_{platform::ResetMode::kManual};
    std::atomic<bool> reloading_{false};
    mutable std::mutex lock_;  // guards updater_
    std::unique_ptr<Updater> updater_;
};

}  // namespace

std::unique_ptr<UpdateHooks> MakeServiceUpdates(const ServiceSite& site, UpdateSite& host) {
    return std::make_unique<ServiceUpdates>(site, host);
}

}  // namespace Velnor::Host
