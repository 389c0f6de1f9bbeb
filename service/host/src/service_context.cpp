#include "velnor/host/service_context.h"

#include <cerrno>
#include <exception>
#include <mutex>

#include "components/host_components.h"
#include "components/request_dispatcher.h"
#include "ipc/envelopes.h"
#include "kestrin/format.h"
#include "kestrin/io/path.h"
#include "kestrin/json.h"
#include "kestrin/string_util.h"
#include "platform/locations.h"
#include "platform/text.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"
#include "velnor/database/settings_password.h"
#include "velnor/host/event_log.h"
#include "velnor/host/stand_ins.h"
#include "velnor/service/hash_algorithm.h"

// The event sink of the service: the pipe server's broadcast.
class ServiceContext::PipeEvents final : public EventSink {
  public:
    explicit PipeEvents(Kestrin::KestrinPipeServer& server) : server_(server) {}
    void Broadcast(const SerializedObject& event) override { server_.Broadcast(event); }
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

namespace {

HostServices& InstanceServices() {
    static HostServices services;
    return services;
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
    void StartScan(int32_t type, std::vector<std::u16string> paths, uint64_t fileTime) override {
        components_.scans.StartScheduled(type, std::move(paths), fileTime);
    }
    bool StartQuickScan(uint64_t fileTime) override {
        return components_.scans.StartScheduled(ScanTypeQuick, {}, fileTime);
    }
    bool StartFullScan(uint64_t fileTime) override {
        return components_.scans.StartScheduled(ScanTypeFull, {}, fileTime);
    }
    void ApplyUpdateNow() override { updates_.ApplyNow(); }
    bool AutoUpdateEnabled() override {
        return components_.settings.Options()->autoUpdateEnabled;
    }
    int32_t UpdatePeriodHours() override { return components_.settings.Options()->updatePeriod; }

  private:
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

ServiceContext::ServiceContext(HostServices services)
    : services_(std::move(services)),
      engine_(std::make_unique<EngineHost>(
          services_.engineProvider ? services_.engineProvider() : nullptr,
          [](std::string_view line) { WriteServiceEventLog(line); })),
      securityCenter_(services_.securityCenter,
                      services_.sleep
                          ? services_.sleep
                          : SecurityCenter::Sleeper([](std::chrono::milliseconds pause) {
                                std::this_thread::sleep_for(pause);
                            }),
                      SecurityCenter::DefaultExecutablePath()) {
    if (!services_.sha256) {
        services_.sha256 = [](std::u16string_view text) {
            return Velnor::Service::ComputeSha256(text).value_or(std::u16string());
        };
    }
    if (!services_.log) services_.log = [](std::string_view line) { WriteServiceEventLog(line); };
    events_ = services_.events ? services_.events : std::make_shared<PipeEvents>(pipeServer_);

    // The parts beyond the host, then the components over them.
    const ServiceSite site{database_, paths_, *events_, services_.log,
                           [this] { return !components_ || components_->switches.QuarantineEnabled(); }};
    protection_ = services_.protection ? services_.protection(site)
                                       : MakeBasicProtectionOperations(site);
    updates_ = services_.updates ? services_.updates(site) : MakeUpdateStandIn(site);
    for (DriverDaemon daemon : kDriverDaemons) {
        daemons_[static_cast<size_t>(daemon)] = services_.driverDaemon
                                                    ? services_.driverDaemon(daemon)
                                                    : MakeDriverDaemonStandIn(daemon);
    }
    HostComponents::Wiring wiring{
        database_,
        paths_,
        *events_,
        *protection_,
        *updates_,
        services_.log,
        [this] { ReportProtectionStatus(); },
        {[this] { return GetSystemInfo(); },
         [this](const std::u16string& typed) { return VerifySettingsPassword(typed); },
         [this] { return !engineUnavailable_.load(); }}};
    components_ = std::make_unique<HostComponents>(wiring);
    scanWorker_ = services_.scanWorker ? services_.scanWorker(site, components_->scans)
                                       : MakeUnavailableScanWorker(site, components_->scans);
    components_->scans.SetScanWorker(scanWorker_.get());
    if (services_.scheduler) {
        scheduleSite_ = std::make_unique<ScheduleSite>(*components_, *updates_);
        scheduler_ = services_.scheduler(*scheduleSite_);
    }
    if (services_.removableDrives) {
        removableSite_ = std::make_unique<RemovableSite>(*components_);
        removableDrives_ = services_.removableDrives(site, *removableSite_);
    }

    handler_ = std::make_shared<const RequestHandler>(
        [this](const Kestrin::PeerCredentials& peer, const SerializedObject& message) {
            return HandleBasicRequest(peer, message);
        });
}

ServiceContext::~ServiceContext() {
    {
        std::lock_guard hold(stopLock_);
        stopping_ = true;
    }
    stopChanged_.notify_all();
    StopUpdates();
    if (securityCenterThread_.joinable()) securityCenterThread_.join();
    pipeServer_.Stop();
    // The timers and status reports end before anything they reach goes.
    components_->switches.Stop();
    scheduler_.reset();
    removableDrives_.reset();
    components_->scans.SetScanWorker(nullptr);
    scanWorker_.reset();
}

void ServiceContext::Log(std::string_view line) const { services_.log(line); }


// ---- Engine ------------------------------------------------------------------------------

bool ServiceContext::LoadEngine() {
    bool loaded = engine_->LoadEngine(paths_.signatureFolder);
    SignatureFacts facts = engine_->Facts();
    databaseVersion_ = facts.databaseVersion;
    databaseDate_ = facts.databaseDate;
    signatureDatabaseLoaded_ = engine_->SignatureDatabaseLoaded();
    engineUnavailable_ = !signatureDatabaseLoaded_;
    if (loaded) signatureUpdatePending_ = false;
    return loaded;
}

void ServiceContext::StopUpdates() { updates_->Stop(); }

void ServiceContext::StoreUpdateInfo(const ServiceSystemInfoRequest& record) {
    try {
        database_.SetUpdateInfo(record);
    } catch (const std::exception& error) {
        WriteServiceEventLog(std::string("Update information not stored: ") + error.what());
    }
    ServiceUpdateEventArguments event;
    event.ProgramVersion = record.ProgramVersion;
    event.DatabaseVersion = record.DatabaseVersion;
    event.BlackListVersion = record.BlackListVersion;
    event.DatabaseDate = record.DatabaseDate;
    events_->Broadcast(ServiceEvent::Make<ServiceEventKind::UpdateApplied>(event));
}

// ---- Settings ----------------------------------------------------------------------------

void ServiceContext::LoadCloudScanLimits() {
    const std::vector<GlobalSetting> rows = database_.GetGlobalSettings();
    components_->settings.Update([&](ServiceOptions& o) { ::LoadCloudScanLimits(rows, o.settings); });
}

void ServiceContext::SetCloudScanType(int32_t type) {
    components_->settings.Update([&](ServiceOptions& o) { o.settings.cScanType = type; });
    database_.SetGlobalSetting(u"cScanType", Kestrin::FormatInt(type));
    LoadCloudScanLimits();
}

bool ServiceContext::IsSilentInstall() {
    for (const GlobalSetting& row : database_.GetGlobalSettings()) {
        if (row.Key == u"isSilentInstall") return ParseSettingBool(row.Value);
    }
    return false;
}

void ServiceContext::SetSilentInstall(bool silent) {
    database_.SetGlobalSetting(u"isSilentInstall", silent ? u"true" : u"false");
}

void ServiceContext::SetRealTimeScanLogActive(bool active) {
    components_->settings.Update([&](ServiceOptions& o) { o.settings.realTimeScanLogActive = active; });
    database_.SetGlobalSetting(u"realTimeScanLogActive", active ? u"true" : u"false");
}

void ServiceContext::SetSettingsPassword(const std::u16string& password) {
    std::u16string text = password;
    Kestrin::StringUtil::TrimTrailingNulls(text);
    std::u16string digest = SettingsPassword::Hash(text);
    database_.SetGlobalSetting(u"pass", digest);
    std::lock_guard hold(secretsLock_);
    settingsPassword_ = std::move(digest);
}

std::u16string ServiceContext::SettingsPasswordDigest() const {
    std::lock_guard hold(secretsLock_);
    return settingsPassword_;
}

bool ServiceContext::VerifySettingsPassword(const std::u16string& typed) const {
    std::u16string digest = SettingsPasswordDigest();
    if (digest.empty()) return typed == kDefaultSettingsPassword;
    return SettingsPassword::Verify(typed, digest);
}

bool ServiceContext::VerifyUninstallMarker(const std::u16string& word) {
    std::u16string stored;
    try {
        for (const GlobalSetting& row : database_.GetGlobalSettings()) {
            if (row.Key == kUninstallMarkerKey) stored = row.Value;
        }
    } catch (const std::exception&) {
        // No database (a damaged or half-removed installation): the built-in word holds.
    }
    if (stored.empty()) return word == kDefaultUninstallMarker;
    return SettingsPassword::Verify(word, stored);
}

void ServiceContext::SetRemoteHosts(std::u16string host, const std::u16string& key) {
    Kestrin::StringUtil::TrimTrailingNulls(host);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    std::string address = platform::ToUtf8(host);
    writer.StartObject();
    writer.Key("remoteHostAddresses");
    writer.StartArray();
    writer.StartObject();
    writer.Key("address");
    writer.String(address.data(), static_cast<rapidjson::SizeType>(address.size()));
    writer.EndObject();
    writer.EndArray();
    writer.EndObject();
    database_.SaveRemoteHost(std::string(buffer.GetString(), buffer.GetSize()), key);
}

// ---- Requests ----------------------------------------------------------------------------

void ServiceContext::SetRequestHandler(RequestHandler handler) {
    auto shared = std::make_shared<const RequestHandler>(std::move(handler));
    std::lock_guard hold(handlerLock_);
    handler_ = std::move(shared);
}

void ServiceContext::AttachRequestDispatcher() {
    // Made once the database is open: it reads the admin group setting.
    dispatcher_ =
        std::make_unique<RequestDispatcher>(*components_, database_, services_.adminGroup);
    RequestDispatcher* dispatcher = dispatcher_.get();
    components_->LoadStoredLists();
    SetRequestHandler(
        [dispatcher](const Kestrin::PeerCredentials& peer, const SerializedObject& message) {
            return dispatcher->Dispatch(peer, message);
        });
}

SerializedObject ServiceContext::HandleRequest(const Kestrin::PeerCredentials& peer,
                                               const SerializedObject& message) {
    std::shared_ptr<const RequestHandler> handler;
    {
        std::lock_guard hold(handlerLock_);
        handler = handler_;
    }
    try {
        return (*handler)(peer, message);
    } catch (const std::exception& error) {
        WriteServiceEventLog(std::string("Request failed: ") + error.what());
    } catch (...) {
        WriteServiceEventLog("Request failed");
    }
    return {};
}

SerializedObject ServiceContext::HandleBasicRequest(const Kestrin::PeerCredentials&,
                                                    const SerializedObject& message) {
    ServiceRequest request(message);
    if (request.Kind == ServiceRequestKind::GetSystemInfo) {
        return ServiceResponse::MakeSystemInfo(GetSystemInfo());
    }
    return {};
}

ServiceSystemInfoResponse ServiceContext::GetSystemInfo() {
    const ProtectionSwitches& switches = components_->switches;
    const std::shared_ptr<const ServiceOptions> options = components_->settings.Options();
    ServiceSystemInfoResponse response;
    response.ProgramVersion = kProgramBuild;
    response.DatabaseVersion = databaseVersion_;
    // The passwords stay in the service: clients check one with VerifySettingsPassword.
    response.ReservedDate1 = databaseDate_.load();
    response.DatabaseDate = database_.GetDatabaseDate();
    response.NotificationsDisabled = switches.NotificationsDisabled();
    // A protection counts as on only while what carries it runs.
    response.ComputerProtection = RealTimeProtectionRunning();
    response.RealTimeStartTime = realTimeScanStart_;
    response.DeviceUniqueId = deviceUniqueId_;
    response.WebProtection = WebProtectionRunning();
    response.ProtectionSwitch3 = switches.Mail();
    response.RemovableDeviceProtection = options->settings.removableDeviceProtection;
    response.AlertTimeoutCount = options->settings.dialogApparanceCount;
    return response;
}

bool ServiceContext::RealTimeProtectionRunning() const {
    return components_->switches.RealTime() &&
           ClientOf(daemons_, DriverDaemon::FileFilter).IsRunning();
}

bool ServiceContext::WebProtectionRunning() const {
    return components_->switches.Web() && ClientOf(daemons_, DriverDaemon::NetFilter).IsRunning();
}

bool ServiceContext::RealTimeOn() const { return components_->switches.RealTime(); }

int64_t ServiceContext::MaxFileSizeToBeScannedKb() const {
    return components_->settings.Options()->maxFileSizeToBeScanned;
}

int32_t ServiceContext::SuggestedAction() const {
    return components_->settings.Options()->suggestedAction;
}

bool ServiceContext::SuspiciousScanOn() const {
    return components_->settings.Options()->suspiciousScanEnabled;
}

std::shared_ptr<const std::vector<std::u16string>> ServiceContext::FileTypesToBeScanned() const {
    std::shared_ptr<const ServiceOptions> options = components_->settings.Options();
    return {options, &options->fileTypesToBeScanned};
}

bool ServiceContext::RealTimeScanLogActive() const {
    return components_->settings.Options()->settings.realTimeScanLogActive;
}

bool ServiceContext::WebFilteringOn() const {
    return components_->switches.Web() && components_->switches.RealTime();
}

// ---- Security center ---------------------------------------------------------------------

bool ServiceContext::SignaturesCurrent() {
    const bool autoUpdate = components_->settings.Options()->autoUpdateEnabled;
    try {
        return IsSilentInstall() || autoUpdate;
    } catch (const std::exception&) {
        return autoUpdate;
    }
}

void ServiceContext::ReportProtectionStatus() {
    securityCenter_.ReportSecurityCenterStatus(RealTimeProtectionRunning() ? 0 : 2,
                                               SignaturesCurrent());
}

bool ServiceContext::SleepUnlessStopping(std::chrono::milliseconds interval) {
    std::unique_lock hold(stopLock_);
    return !stopChanged_.wait_for(hold, interval, [this] { return stopping_; });
}

void ServiceContext::SecurityCenterStatusThread() {
    std::chrono::milliseconds interval = services_.statusInterval;
    do {
        HRESULT result = securityCenter_.ReportSecurityCenterStatus(
            RealTimeProtectionRunning() ? 0 : 2, SignaturesCurrent());
        if (result == platform::securitycenter::kPending)
            interval = services_.statusIntervalWhenPending;
    } while (SleepUnlessStopping(interval));
}
