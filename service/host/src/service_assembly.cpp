#include "velnor/host/service_assembly.h"

#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "umbrane/scanning.h"
#include "velnor/engine/hash_algorithm.h"
#include "velnor/install/event_log.h"
#include "velnor/requests/admin_group.h"
#include "velnor/requests/host_components.h"
#include "velnor/requests/request_dispatcher.h"

namespace Velnor::Host {

using Velnor::Seams::DataPaths;
using Velnor::Seams::DriverDaemon;
using Velnor::Seams::DriverDaemonClient;
using Velnor::Seams::EventSink;
using Velnor::Seams::kDriverDaemons;
using Velnor::Seams::ProtectionHost;
using Velnor::Seams::RemovableDriveHost;
using Velnor::Seams::ScheduleHost;
using Velnor::Seams::ServiceSite;
using Velnor::Seams::UpdateHooks;

// How long the stop waits for each client to be written what it was last sent (the ends
// of the scans the stop cut short among it): a client that does not read holds the stop no
// longer than this.
constexpr std::chrono::milliseconds kLastEventsWait{2000};

// The event sink of the service: the pipe server's broadcast.
class ServiceAssembly::PipeEvents final : public EventSink {
  public:
    explicit PipeEvents(Kestrin::KestrinPipeServer& server) : server_(server) {}
    void Broadcast(const SerializedObject& event) override { server_.Broadcast(event); }
    // The rights made as each client connected decide who hears of what another user did.
    void BroadcastAbout(uid_t owner, const SerializedObject& event) override {
        server_.BroadcastTo(event, [owner](const Kestrin::PeerRights& rights) {
            return rights.Reaches(owner);
        });
    }
    // A refused opener that is neither the file's owner nor an administrator (who hear of
    // it through BroadcastAbout).
    void BroadcastToOtherUser(uid_t user, uid_t owner, const SerializedObject& event) override {
        if (user == owner || user == 0) return;
        server_.BroadcastTo(event, [user](const Kestrin::PeerRights& rights) {
            return rights.user.uid == user && !rights.admin;
        });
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

// What threat protection reads of the host while it runs: the engine, the switches and the
// settings, all made before it.
class ServiceAssembly::ProtectionSite final : public ProtectionHost {
  public:
    ProtectionSite(Velnor::Engine::EngineHost& engine,
                   const Velnor::Requests::ProtectionSwitches& switches,
                   const Velnor::Requests::SettingsComponent& settings,
                   Velnor::Requests::ProtectionAnnouncer& announcer)
        : engine_(engine), switches_(switches), settings_(settings), announcer_(announcer) {}

    // Scans take the engine that is current when they start: a reload swaps it between two
    // files, never under one.
    std::shared_ptr<Umbrane::IUmbrane> Engine() override {
        std::shared_ptr<Velnor::Engine::EngineObject> engine = engine_.Acquire();
        if (!engine || engine->Interface() == nullptr) return nullptr;
        return std::shared_ptr<Umbrane::IUmbrane>(
            engine, static_cast<Umbrane::IUmbrane*>(engine->Interface()));
    }
    int32_t DatabaseVersion() override { return engine_.Facts().databaseVersion; }
    int64_t UrlDatabaseVersion() override { return engine_.Facts().uasVersion; }
    bool RealTimeOn() override { return switches_.RealTime(); }
    bool WebFilteringOn() override { return switches_.WebFiltering(); }
    int64_t MaxFileSizeKb() override { return settings_.Options()->maxFileSizeToBeScanned; }
    std::shared_ptr<const std::vector<std::u16string>> FileTypesToBeScanned() override {
        std::shared_ptr<const Velnor::Requests::ServiceOptions> options = settings_.Options();
        return {options, &options->fileTypesToBeScanned};
    }
    bool RealTimeScanLogActive() override {
        return settings_.Store().Current()->realTimeScanLogActive;
    }
    int32_t SuggestedAction() override { return settings_.Options()->suggestedAction; }
    bool SuspiciousScanOn() override { return settings_.Options()->suspiciousScanEnabled; }
    bool ArchiveScanOn() override { return settings_.Options()->archiveScanEnabled; }
    bool QuarantineEnabled() const { return switches_.QuarantineEnabled(); }
    void ReadinessChanged() override {
        announcer_.Follow();
        std::lock_guard hold(statusLock_);
        if (status_ != nullptr) status_->ReportNow();
    }
    // The status told of readiness too (it reports to the security center), from when it
    // is made until the assembly goes.
    void ReportTo(Velnor::Requests::ProtectionStatus* status) {
        std::lock_guard hold(statusLock_);
        status_ = status;
    }

  private:
    Velnor::Engine::EngineHost& engine_;
    const Velnor::Requests::ProtectionSwitches& switches_;
    const Velnor::Requests::SettingsComponent& settings_;
    Velnor::Requests::ProtectionAnnouncer& announcer_;
    std::mutex statusLock_;
    Velnor::Requests::ProtectionStatus* status_ = nullptr;  // guarded by statusLock_
};

// What the update client reaches of the host.
class ServiceAssembly::UpdatesSite final : public UpdateSite {
  public:
    UpdatesSite(Velnor::Engine::EngineHost& engine, const DataPaths& paths,
                Velnor::Requests::ProtectionStatus& status,
                Velnor::Database::SettingsStore& settings,
                Velnor::Requests::RecordsComponent& records,
                Velnor::Requests::UpdateInfo& updateInfo)
        : engine_(engine),
          paths_(paths),
          status_(status),
          settings_(settings),
          records_(records),
          updateInfo_(updateInfo) {}

    std::u16string DeviceUniqueId() override { return status_.Identity().deviceUniqueId; }
    Velnor::Engine::EngineHost& Engine() override { return engine_; }
    // The protection side and the clients hear of the new set through the engine's reload
    // observers (the assembly's constructor).
    bool ReloadEngine() override { return engine_.Reload(paths_.signatureFolder); }
    void StoreUpdateInfo(const ServiceSystemInfoRequest& record) override {
        updateInfo_.Store(record);
    }
    // A scan type of 0 leaves the stored one.
    void StoreCloudScanSettings(int32_t hashMb, int32_t fileMb, int32_t scanType) override {
        std::vector<std::pair<Velnor::Database::SettingKey, std::u16string>> values{
            {Velnor::Database::SettingKey::cHM, Velnor::Database::SettingText(hashMb)},
            {Velnor::Database::SettingKey::cFM, Velnor::Database::SettingText(fileMb)}};
        if (scanType != 0)
            values.emplace_back(Velnor::Database::SettingKey::cScanType,
                                Velnor::Database::SettingText(scanType));
        settings_.Set(values);
    }
    void ForgetCloudVerdicts() override { records_.ForgetCloudVerdicts(); }
    void ReportProtectionStatus() override { status_.ReportNow(); }

  private:
    Velnor::Engine::EngineHost& engine_;
    const DataPaths& paths_;
    Velnor::Requests::ProtectionStatus& status_;
    Velnor::Database::SettingsStore& settings_;
    Velnor::Requests::RecordsComponent& records_;
    Velnor::Requests::UpdateInfo& updateInfo_;
};

// What the scheduler reaches of the host: the scheduled tasks, the scan starts, the update.
class ServiceAssembly::ScheduleSite final : public ScheduleHost {
  public:
    ScheduleSite(Velnor::Requests::HostComponents& components, UpdateHooks& updates)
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
    void StartScan(int32_t dutyId, int32_t type, std::vector<std::u16string> paths,
                   uint64_t fileTime) override {
        components_.schedules.StartScan(dutyId, type, std::move(paths), fileTime);
    }
    bool StartQuickScan(int32_t dutyId, uint64_t fileTime) override {
        return components_.schedules.StartScan(dutyId, ScanTypeQuick, {}, fileTime);
    }
    bool StartFullScan(int32_t dutyId, uint64_t fileTime) override {
        return components_.schedules.StartScan(dutyId, ScanTypeFull, {}, fileTime);
    }
    void ApplyUpdateNow() override { updates_.ApplyNow(); }
    bool AutoUpdateEnabled() override {
        return components_.settings.Options()->autoUpdateEnabled;
    }
    int32_t UpdatePeriodHours() override { return components_.settings.Options()->updatePeriod; }

  private:
    Velnor::Requests::HostComponents& components_;
    UpdateHooks& updates_;
};

// What the removable-drive control reaches of the host: the scan mode, the whitelist and
// the start of removable-drive scans.
class ServiceAssembly::RemovableSite final : public RemovableDriveHost {
  public:
    explicit RemovableSite(Velnor::Requests::HostComponents& components)
        : components_(components) {}

    int32_t RemovableMediaScanType() override {
        return components_.settings.Options()->removableMediaScanType;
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
    Velnor::Requests::HostComponents& components_;
};

namespace {

void Require(bool given, const char* seam) {
    if (!given) throw std::invalid_argument(std::string("The service needs its ") + seam);
}

}  // namespace

ServiceAssembly::ServiceAssembly(HostServices services)
    : services_(std::move(services)),
      adminGroup_(std::make_unique<Velnor::Requests::AdminGroup>(services_.adminGroup)),
      settingsStore_(std::make_unique<Velnor::Database::SettingsStore>(database_)) {
    Require(static_cast<bool>(services_.protection), "threat protection");
    Require(static_cast<bool>(services_.driverDaemon), "driver daemon clients");
    Require(static_cast<bool>(services_.updates), "update client");
    if (!services_.sha256) {
        services_.sha256 = [&engine = engineLibrary_](std::u16string_view text) {
            return Velnor::Service::ComputeSha256(engine, text).value_or(std::u16string());
        };
    }
    if (!services_.log)
        services_.log = [](std::string_view line) { Velnor::Install::WriteServiceEventLog(line); };
    if (!services_.sleep) {
        services_.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    }
    engine_ = std::make_unique<Velnor::Engine::EngineHost>(
        services_.engineProvider ? services_.engineProvider()
                                 : Velnor::Engine::MakeLibraryEngineProvider(engineLibrary_),
        [](std::string_view line) { Velnor::Install::WriteServiceEventLog(line); });
    events_ = services_.events ? services_.events : std::make_shared<PipeEvents>(pipeServer_);
    pipeServer_.SetRightsMaker(
        [&group = *adminGroup_](uid_t uid, gid_t gid) { return group.RightsOf(uid, gid); });
    // A new admin group: the connected clients hold the rights the earlier one gave them,
    // made again.
    settingsStore_->Subscribe({Velnor::Database::SettingKey::adminGroup},
                              [this](const Velnor::Database::ServiceSettings& now) {
                                  if (adminGroup_->Take(now)) pipeServer_.RenewRights();
                              });

    // Each part is made once what it needs exists, so that none is ever reached before it
    // is there: the settings and switches threat protection reads, threat protection and
    // the daemons' clients, the parts by request area over them, the update client over
    // those, the update requests over it; then what starts scans.
    const Velnor::Requests::HostLog& log = services_.log;
    announcer_ = std::make_unique<Velnor::Requests::ProtectionAnnouncer>(*events_);
    switches_ = std::make_unique<Velnor::Requests::ProtectionSwitches>(*events_, *announcer_, log);
    settings_ = std::make_unique<Velnor::Requests::SettingsComponent>(database_, *settingsStore_,
                                                                      *switches_, *engine_, log);

    protectionSite_ =
        std::make_unique<ProtectionSite>(*engine_, *switches_, *settings_, *announcer_);
    const ServiceSite site{database_, paths_, *events_, engineLibrary_, log,
                           [&switches = *switches_] { return switches.QuarantineEnabled(); },
                           [&store = *settingsStore_] { return store.Current(); }};
    protection_ = services_.protection(site, *protectionSite_);
    for (DriverDaemon daemon : kDriverDaemons) {
        daemons_[static_cast<size_t>(daemon)] = services_.driverDaemon(daemon);
    }

    Velnor::Requests::ProtectionStatus::Reporting reporting{
        Velnor::Install::SecurityCenter(services_.securityCenter, services_.sleep,
                                        Velnor::Install::SecurityCenter::DefaultExecutablePath()),
        services_.statusInterval, services_.statusIntervalWhenPending};
    status_ = std::make_unique<Velnor::Requests::ProtectionStatus>(
        Velnor::Requests::ProtectionStatus::Sources{database_, *engine_, daemons_, *protection_,
                                                    *switches_, *settings_, *announcer_},
        std::move(reporting));
    protectionSite_->ReportTo(status_.get());
    lists_ = std::make_unique<Velnor::Requests::ListPublishers>(database_, *events_, log);
    records_ = std::make_unique<Velnor::Requests::RecordsComponent>(
        database_, paths_, *events_, engineLibrary_, *protection_, *lists_);
    scans_ = std::make_unique<Velnor::Requests::ScanTaskComponent>(database_, *events_,
                                                                   *protection_, *settings_, log);
    schedules_ =
        std::make_unique<Velnor::Requests::ScheduledTasks>(database_, *events_, *scans_, log);
    shredder_ = std::make_unique<Velnor::Requests::Shredder>(database_, *events_);
    queries_ =
        std::make_unique<Velnor::Requests::ProtectionQueries>(*protection_, *switches_, *engine_);
    updateInfo_ = std::make_unique<Velnor::Requests::UpdateInfo>(*events_, database_, log);

    updatesSite_ = std::make_unique<UpdatesSite>(*engine_, paths_, *status_, *settingsStore_,
                                                 *records_, *updateInfo_);
    updates_ = services_.updates(site, *updatesSite_);
    updateRequests_ = std::make_unique<Velnor::Requests::UpdateComponent>(*updates_, *events_);
    components_ =
        std::make_unique<Velnor::Requests::HostComponents>(Velnor::Requests::HostComponents{
            log, *announcer_, *switches_, *settings_, *status_, *lists_, *records_, *scans_,
            *schedules_, *shredder_, *queries_, *updateInfo_, *updateRequests_});

    // What the clients hear follows what protects, a change of the switches reports the
    // status, and web protection hears of the switches that decide whether it filters.
    // A set an update put in place: the protections forget the old set's verdicts, and the
    // clients and the security center hear at once whether a set is loaded (it decides what
    // protects), loaded or not.
    announcer_->SetTruth([&status = *status_] { return status.Truth(); });
    switches_->OnStatusChange([&status = *status_] { status.ReportNow(); });
    switches_->OnFilteringChange([&protection = *protection_] { protection.FilteringChanged(); });
    engine_->OnReload([&protection = *protection_](bool loaded) {
        if (loaded) protection.SignaturesChanged();
    });
    engine_->OnReload([&status = *status_](bool) { status.ReportNow(); });
    // The protections that ask the cloud learn of another server when it is stored, and
    // poll nothing meanwhile.
    settingsStore_->Subscribe(
        {Velnor::Database::SettingKey::cloudServer},
        [&protection = *protection_](const Velnor::Database::ServiceSettings&) {
            protection.CloudSettingsChanged();
        });

    scanWorker_ = protection_->MakeScanWorker(*scans_);
    scans_->SetScanWorker(scanWorker_.get());
    if (services_.scheduler) {
        scheduleSite_ = std::make_unique<ScheduleSite>(*components_, *updates_);
        scheduler_ = services_.scheduler(*scheduleSite_);
    }
    if (services_.removableDrives) {
        removableSite_ = std::make_unique<RemovableSite>(*components_);
        removableDrives_ = services_.removableDrives(site, *removableSite_);
    }
}

ServiceAssembly::~ServiceAssembly() {
    StopDaemonConnections();
    StopUpdates();
    // The scans end while the clients are still connected: each ends as one the service's
    // stop cut short, recorded so with what it scanned, and whoever follows it hears that
    // (the events queued until then are written before the connections close, each
    // client's for a moment at most). Nothing starts a scan from here on.
    scheduler_.reset();
    removableDrives_.reset();
    scans_->SetScanWorker(nullptr);
    scanWorker_.reset();
    pipeServer_.Stop(kLastEventsWait);
    // The timers and status reports end before anything they reach goes.
    announcer_->SetTruth({});
    switches_->OnStatusChange({});
    switches_->OnFilteringChange({});
    protectionSite_->ReportTo(nullptr);
    status_->Stop();
    switches_->Stop();
    // The rest go in the reverse order of their making (the members' order).
}

// ---- Engine ------------------------------------------------------------------------------

bool ServiceAssembly::LoadEngine() { return engine_->LoadEngine(paths_.signatureFolder); }

void ServiceAssembly::StopUpdates() { updates_->Stop(); }

// ---- Stop --------------------------------------------------------------------------------

void ServiceAssembly::StopDaemonConnections() {
    for (const std::unique_ptr<DriverDaemonClient>& client : daemons_) {
        if (client) client->Watch({});
    }
    if (protection_) protection_->StopDaemonClients();
}

// ---- Requests ----------------------------------------------------------------------------

void ServiceAssembly::SetRequestHandler(RequestHandler handler) {
    auto shared = std::make_shared<const RequestHandler>(std::move(handler));
    std::lock_guard hold(handlerLock_);
    handler_ = std::move(shared);
}

void ServiceAssembly::AttachRequestDispatcher() {
    dispatcher_ = std::make_unique<Velnor::Requests::RequestDispatcher>(*components_);
    Velnor::Requests::RequestDispatcher* dispatcher = dispatcher_.get();
    components_->LoadStoredLists();
    SetRequestHandler([dispatcher](const Kestrin::PeerCredentials& peer,
                                   const Kestrin::PeerRights& rights,
                                   const SerializedObject& message, const AfterReply& afterReply) {
        return dispatcher->Dispatch(peer, rights, message, afterReply);
    });
}

SerializedObject ServiceAssembly::HandleRequest(const Kestrin::PeerCredentials& peer,
                                               const Kestrin::PeerRights& rights,
                                               const SerializedObject& message,
                                               const AfterReply& afterReply) {
    std::shared_ptr<const RequestHandler> handler;
    {
        std::lock_guard hold(handlerLock_);
        handler = handler_;
    }
    if (!handler) return {};
    try {
        return (*handler)(peer, rights, message, afterReply);
    } catch (const std::exception& error) {
        Velnor::Install::WriteServiceEventLog(std::string("Request failed: ") + error.what());
    } catch (...) {
        Velnor::Install::WriteServiceEventLog("Request failed");
    }
    return {};
}

}  // namespace Velnor::Host
