#include "velnor/host/service_context.h"

#include <atomic>
#include <exception>
#include <stdexcept>
#include <thread>

#include "components/admin_group.h"
#include "components/host_components.h"
#include "components/request_dispatcher.h"
#include "umbrane/scanning.h"
#include "velnor/host/event_log.h"
#include "velnor/service/hash_algorithm.h"

// The event sink of the service: the pipe server's broadcast.
class ServiceContext::PipeEvents final : public EventSink {
  public:
    explicit PipeEvents(Kestrin::KestrinPipeServer& server) : server_(server) {}
    void Broadcast(const SerializedObject& event) override { server_.Broadcast(event); }
    // The rights made as each client connected decide who hears of what another user did.
    void BroadcastAbout(uid_t owner, const SerializedObject& event) override {
        server_.BroadcastTo(event,
                            [owner](const Kestrin::PeerRights& rights) { return rights.Reaches(owner); });
    }
    bool SendTo(const Kestrin::PeerCredentials& client, const SerializedObject& event) override {
        return server_.SendTo(client, event);
    }
    bool WaitForClient(const Kestrin::PeerCredentials& client,
                       std::chrono::milliseconds limit) override {
        return server_.WaitForEvents(client, limit);
    }

  private:
    Kestrin::KestrinPipeServer& server_;
};

// What threat protection reads of the host while it runs: the engine, and the switches and
// settings of the components, which are made after it (until then its switches are off,
// quarantine is on, every file type is scanned and nothing is timed).
class ServiceContext::ProtectionSite final : public ProtectionHost {
  public:
    explicit ProtectionSite(EngineHost& engine) : engine_(engine) {}
    void Use(HostComponents* components) { components_.store(components); }

    // Scans take the engine that is current when they start: a reload swaps it between two
    // files, never under one.
    std::shared_ptr<Umbrane::IUmbrane> Engine() override {
        std::shared_ptr<EngineObject> engine = engine_.Acquire();
        if (!engine || engine->Interface() == nullptr) return nullptr;
        return std::shared_ptr<Umbrane::IUmbrane>(
            engine, static_cast<Umbrane::IUmbrane*>(engine->Interface()));
    }
    int32_t DatabaseVersion() override { return engine_.Facts().databaseVersion; }
    int64_t UrlDatabaseVersion() override { return engine_.Facts().uasVersion; }
    bool RealTimeOn() override {
        HostComponents* components = components_.load();
        return components != nullptr && components->switches.RealTime();
    }
    bool WebFilteringOn() override {
        HostComponents* components = components_.load();
        return components != nullptr && components->switches.WebFiltering();
    }
    int64_t MaxFileSizeKb() override {
        HostComponents* components = components_.load();
        return components != nullptr ? components->settings.Options()->maxFileSizeToBeScanned : 0;
    }
    std::shared_ptr<const std::vector<std::u16string>> FileTypesToBeScanned() override {
        HostComponents* components = components_.load();
        if (components == nullptr) return nullptr;
        std::shared_ptr<const ServiceOptions> options = components->settings.Options();
        return {options, &options->fileTypesToBeScanned};
    }
    bool RealTimeScanLogActive() override {
        HostComponents* components = components_.load();
        return components != nullptr &&
               components->settings.Options()->settings.realTimeScanLogActive;
    }
    int32_t SuggestedAction() override {
        HostComponents* components = components_.load();
        return components != nullptr ? components->settings.Options()->suggestedAction : 0;
    }
    bool SuspiciousScanOn() override {
        HostComponents* components = components_.load();
        return components == nullptr || components->settings.Options()->suspiciousScanEnabled;
    }
    bool QuarantineEnabled() const {
        HostComponents* components = components_.load();
        return components == nullptr || components->switches.QuarantineEnabled();
    }
    void ReadinessChanged() override {
        if (HostComponents* components = components_.load()) components->status.Announce();
    }

  private:
    EngineHost& engine_;
    std::atomic<HostComponents*> components_{nullptr};
};

// What the update client reaches of the host.
class ServiceContext::UpdatesSite final : public UpdateSite {
  public:
    UpdatesSite(EngineHost& engine, const DataPaths& paths, ServiceDatabase& database,
                ProtectionOperations& protection)
        : engine_(engine), paths_(paths), database_(database), protection_(protection) {}
    void Use(HostComponents* components) { components_.store(components); }

    std::u16string DeviceUniqueId() override {
        HostComponents* components = components_.load();
        return components != nullptr ? components->status.Identity().deviceUniqueId
                                     : std::u16string();
    }
    EngineHost& Engine() override { return engine_; }
    bool ReloadEngine() override {
        const bool loaded = engine_.LoadEngine(paths_.signatureFolder);
        if (loaded) protection_.SignaturesChanged();
        // Whether a set is loaded decides what protects: the clients hear of it at once.
        if (HostComponents* components = components_.load()) components->status.ReportNow();
        return loaded;
    }
    void StoreUpdateInfo(const ServiceSystemInfoRequest& record) override {
        if (HostComponents* components = components_.load()) {
            components->updates.StoreUpdateInfo(record);
        }
    }
    void StoreCloudScanSettings(int32_t hashMb, int32_t fileMb, int32_t scanType) override {
        if (HostComponents* components = components_.load()) {
            components->settings.StoreCloudScanSettings(hashMb, fileMb, scanType);
        }
    }
    void ForgetCloudVerdicts() override {
        protection_.ForgetCloudVerdicts();
        database_.DeleteAllSuspiciousFiles();
    }
    void ReportProtectionStatus() override {
        if (HostComponents* components = components_.load()) components->status.ReportNow();
    }

  private:
    EngineHost& engine_;
    const DataPaths& paths_;
    ServiceDatabase& database_;
    ProtectionOperations& protection_;
    std::atomic<HostComponents*> components_{nullptr};
};

// What the scheduler reaches of the host: the scheduled tasks, the scan starts, the update.
class ServiceContext::ScheduleSite final : public ScheduleHost {
  public:
    ScheduleSite(HostComponents& components, UpdateHooks& updates)
        : components_(components), updates_(updates) {}

    std::vector<ServiceSetTimerSettingsRequest> Duties() override {
        return components_.schedules.Duties();
    }
    void StoreRepeatedCount(int32_t id, int32_t repeatedCount) override {
        components_.schedules.StoreRepeatedCount(id, repeatedCount);
    }
    std::vector<std::u16string> CustomScanPaths(const std::u16string& taskGuid) override {
        return components_.schedules.GetCustomScanPaths(taskGuid);
    }
    // A scheduled scan runs with the rights of the user who stored its task.
    void StartScan(int32_t dutyId, int32_t type, std::vector<std::u16string> paths,
                   uint64_t fileTime) override {
        Start(dutyId, type, std::move(paths), fileTime);
    }
    bool StartQuickScan(int32_t dutyId, uint64_t fileTime) override {
        return Start(dutyId, ScanTypeQuick, {}, fileTime);
    }
    bool StartFullScan(int32_t dutyId, uint64_t fileTime) override {
        return Start(dutyId, ScanTypeFull, {}, fileTime);
    }
    void ApplyUpdateNow() override { updates_.ApplyNow(); }
    bool AutoUpdateEnabled() override {
        return components_.settings.Options()->autoUpdateEnabled;
    }
    int32_t UpdatePeriodHours() override { return components_.settings.Options()->updatePeriod; }

  private:
    bool Start(int32_t dutyId, int32_t type, std::vector<std::u16string> paths, uint64_t fileTime) {
        const std::optional<ScheduledTasks::Creator> creator =
            components_.schedules.CreatorOf(dutyId);
        if (!creator) return false;  // deleted since the tick began
        return components_.scans.StartScheduled(type, std::move(paths), fileTime, creator->uid,
                                                creator->gid);
    }

    HostComponents& components_;
    UpdateHooks& updates_;
};

// What the removable-drive control reaches of the host: the scan mode, the whitelist and
// the start of removable-drive scans.
class ServiceContext::RemovableSite final : public RemovableDriveHost {
  public:
    explicit RemovableSite(HostComponents& components) : components_(components) {}

    int32_t RemovableMediaScanType() override {
        return components_.settings.Options()->settings.removableMediaScanType;
    }
    std::vector<RemovableDiskWhiteListData> RemovableDiskWhiteList() override {
        return components_.records.RemovableDisks();
    }
    void StartRemovableDriveScan(std::vector<std::u16string> paths) override {
        // The service's own task: its id comes from the same source as every other.
        components_.scans.StartScheduled(ScanTypeRemovableDrives, std::move(paths),
                                         ScanTaskIdSource::FileTimeNow());
    }

  private:
    HostComponents& components_;
};

namespace {

HostServices& InstanceServices() {
    static HostServices services;
    return services;
}

void Require(bool given, const char* seam) {
    if (!given) throw std::invalid_argument(std::string("The service needs its ") + seam);
}

}  // namespace

void ServiceContext::SetInstanceServices(HostServices services) {
    InstanceServices() = std::move(services);
}

ServiceContext& ServiceContext::Instance() {
    // Never destroyed: threads of the service reach it until the process ends.
    static ServiceContext* instance = new ServiceContext(InstanceServices());
    return *instance;
}

ServiceContext::ServiceContext(HostServices services)
    : services_(std::move(services)), adminGroup_(std::make_unique<AdminGroup>(services_.adminGroup)) {
    Require(static_cast<bool>(services_.protection), "threat protection");
    Require(static_cast<bool>(services_.driverDaemon), "driver daemon clients");
    Require(static_cast<bool>(services_.updates), "update client");
    if (!services_.sha256) {
        services_.sha256 = [](std::u16string_view text) {
            return Velnor::Service::ComputeSha256(text).value_or(std::u16string());
        };
    }
    if (!services_.log) services_.log = [](std::string_view line) { WriteServiceEventLog(line); };
    if (!services_.sleep) {
        services_.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    }
    engine_ = std::make_unique<EngineHost>(
        services_.engineProvider ? services_.engineProvider() : nullptr,
        [](std::string_view line) { WriteServiceEventLog(line); });
    events_ = services_.events ? services_.events : std::make_shared<PipeEvents>(pipeServer_);
    pipeServer_.SetRightsMaker(
        [&group = *adminGroup_](uid_t uid, gid_t gid) { return group.RightsOf(uid, gid); });

    // The parts beyond the host, then the components over them, then what needs both.
    protectionSite_ = std::make_unique<ProtectionSite>(*engine_);
    const ServiceSite site{database_, paths_, *events_, services_.log,
                           [protection = protectionSite_.get()] {
                               return protection->QuarantineEnabled();
                           }};
    protection_ = services_.protection(site, *protectionSite_);
    for (DriverDaemon daemon : kDriverDaemons) {
        daemons_[static_cast<size_t>(daemon)] = services_.driverDaemon(daemon);
    }
    updatesSite_ = std::make_unique<UpdatesSite>(*engine_, paths_, database_, *protection_);
    updates_ = services_.updates(site, *updatesSite_);

    ProtectionStatus::Reporting reporting{
        SecurityCenter(services_.securityCenter, services_.sleep,
                       SecurityCenter::DefaultExecutablePath()),
        services_.statusInterval, services_.statusIntervalWhenPending};
    components_ = std::make_unique<HostComponents>(HostComponents::Wiring{
        database_, paths_, *events_, *protection_, *updates_, *engine_, daemons_, services_.log,
        std::move(reporting)});
    protectionSite_->Use(components_.get());
    updatesSite_->Use(components_.get());

    scanWorker_ = protection_->MakeScanWorker(components_->scans);
    components_->scans.SetScanWorker(scanWorker_.get());
    if (services_.scheduler) {
        scheduleSite_ = std::make_unique<ScheduleSite>(*components_, *updates_);
        scheduler_ = services_.scheduler(*scheduleSite_);
    }
    if (services_.removableDrives) {
        removableSite_ = std::make_unique<RemovableSite>(*components_);
        removableDrives_ = services_.removableDrives(site, *removableSite_);
    }
}

ServiceContext::~ServiceContext() {
    // A daemon's end or return no longer reaches the parts that go.
    for (const std::unique_ptr<DriverDaemonClient>& client : daemons_) {
        if (client) client->Watch({});
    }
    StopUpdates();
    pipeServer_.Stop();
    // The timers and status reports end before anything they reach goes.
    components_->status.Stop();
    components_->switches.Stop();
    scheduler_.reset();
    removableDrives_.reset();
    components_->scans.SetScanWorker(nullptr);
    scanWorker_.reset();
    protectionSite_->Use(nullptr);
    updatesSite_->Use(nullptr);
}

// ---- Engine ------------------------------------------------------------------------------

bool ServiceContext::LoadEngine() { return engine_->LoadEngine(paths_.signatureFolder); }

void ServiceContext::StopUpdates() { updates_->Stop(); }

// ---- Requests ----------------------------------------------------------------------------

void ServiceContext::SetRequestHandler(RequestHandler handler) {
    auto shared = std::make_shared<const RequestHandler>(std::move(handler));
    std::lock_guard hold(handlerLock_);
    handler_ = std::move(shared);
}

void ServiceContext::AttachRequestDispatcher() {
    // Once the database is open: the admin group is a setting.
    adminGroup_->Read(database_, services_.log);
    dispatcher_ = std::make_unique<RequestDispatcher>(*components_);
    RequestDispatcher* dispatcher = dispatcher_.get();
    components_->LoadStoredLists();
    SetRequestHandler([dispatcher](const Kestrin::PeerCredentials& peer,
                                   const Kestrin::PeerRights& rights,
                                   const SerializedObject& message) {
        return dispatcher->Dispatch(peer, rights, message);
    });
}

SerializedObject ServiceContext::HandleRequest(const Kestrin::PeerCredentials& peer,
                                               const Kestrin::PeerRights& rights,
                                               const SerializedObject& message) {
    std::shared_ptr<const RequestHandler> handler;
    {
        std::lock_guard hold(handlerLock_);
        handler = handler_;
    }
    if (!handler) return {};
    try {
        return (*handler)(peer, rights, message);
    } catch (const std::exception& error) {
        WriteServiceEventLog(std::string("Request failed: ") + error.what());
    } catch (...) {
        WriteServiceEventLog("Request failed");
    }
    return {};
}
