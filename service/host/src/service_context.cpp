#include "velnor/host/service_context.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <mutex>

#include "ipc/envelopes.h"
#include "kestrin/format.h"
#include "kestrin/io/path.h"
#include "kestrin/json.h"
#include "kestrin/string_util.h"
#include "platform/locations.h"
#include "platform/text.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"
#include "velnor/database/init_database.h"
#include "velnor/database/settings_password.h"
#include "components/host_components.h"
#include "components/request_dispatcher.h"
#include "velnor/host/event_log.h"
#include "velnor/host/stand_ins.h"
#include "velnor/service/hash_algorithm.h"

namespace {

using Kestrin::IO::Path::Combine;

// Makes the folder (and missing parents, 0755) with `mode`; an existing folder keeps its
// mode, since tightening belongs to installation and loosening to nobody.
void MakeFolder(const std::u16string& folder, mode_t mode) {
    std::string path = platform::ToUtf8(folder);
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    }
    ::mkdir(path.c_str(), mode);
}

std::u16string FromNarrow(std::string_view text) { return platform::FromUtf8(text); }

}  // namespace

// The event sink of the service: the pipe server's broadcast.
class ServiceContext::PipeEvents final : public EventSink {
  public:
    explicit PipeEvents(Kestrin::KestrinPipeServer& server) : server_(server) {}
    void Broadcast(const SerializedObject& event) override { server_.Broadcast(event); }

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
    const ServiceSite site{database_, paths_, *events_, services_.log};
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
    if (securityCenterThread_.joinable()) securityCenterThread_.join();
    pipeServer_.Stop();
    // The timers and status reports end before anything they reach goes.
    components_->switches.Stop();
    components_->scans.SetScanWorker(nullptr);
    scanWorker_.reset();
}

void ServiceContext::Log(std::string_view line) const { services_.log(line); }

// ---- Start-up ----------------------------------------------------------------------------

void ServiceContext::InitPaths() {
    DataPaths& p = paths_;
    std::u16string& dataFolder = p.dataFolder;
    dataFolder = FromNarrow(platform::UnderRoot(platform::locations::kDataFolder));
    MakeFolder(dataFolder, 0700);
    p.quarantineFolder = Combine(dataFolder, u"Quarantine");
    MakeFolder(p.quarantineFolder, 0700);
    p.databasePath = Combine(dataFolder, u"Velnor.db");
    p.blacklistDatabasePath = Combine(dataFolder, u"Blacklist.db");
    p.cacheDatabasePath = Combine(dataFolder, u"Cache.db");
    p.logFilePath = Combine(dataFolder, u"VelnorLog.txt");
    p.realTimeScanLogPath = Combine(dataFolder, u"VelnorRealTimeScanLog");
    p.netFilterLogPath = Combine(dataFolder, u"VelnorNetFilterLog");
    p.outlookLogPath = Combine(dataFolder, u"VelnorOutlookLog");
    p.cacheFolder = Combine(dataFolder, u"Cache");
    MakeFolder(p.cacheFolder, 0700);
    p.updatesFolder = Combine(dataFolder, u"Updates");
    MakeFolder(p.updatesFolder, 0700);
    p.tempFolder = FromNarrow(platform::UnderRoot(platform::locations::kTempFolder));
    MakeFolder(p.tempFolder, 0700);
    p.signatureFolder = Combine(dataFolder, u"Signatures");
    p.patchedSignatureFolder = Combine(Combine(p.updatesFolder, u"Signatures"), u"Patched");
}

void ServiceContext::InitDatabase() {
    ::InitDatabase(database_, DatabasePaths::In(paths_.dataFolder), [this](const std::u16string& stored) {
        std::lock_guard hold(secretsLock_);
        settingsPassword_ = stored;
    });
}

void ServiceContext::InitSystemInfo() {
    ServiceSystemInfoRequest info = database_.LoadSystemInfo();
    if (info.IncompleteOptions) info = database_.LoadScanOptions();
    ScanLog realTime = database_.GetRealTimeScanLog();
    realTimeScanStart_ = realTime.StartDate < 0 ? 0 : realTime.StartDate;
    const bool suspicious = database_.GetSuspiciousScanEnabled();
    const std::vector<GlobalSetting> rows = database_.GetGlobalSettings();
    const int32_t suggestedAction = database_.GetSuggestedAction();
    components_->settings.Update([&](ServiceOptions& o) {
        o.autoUpdateEnabled = info.IsAutoUpdateEnable;
        o.updatePeriod = info.UpdatePeriod;
        o.maxFileSizeToBeScanned = info.MaxFileSizeToBeScanned;
        o.realTimeScanActiveAtStart = info.IsRealTimeScanActiveAtStart;
        o.SetFileTypes(info.FileTypesToBeScanned);
        if (info.IsScanAllRemovableDrivesEnabled) o.settings.removableMediaScanType = 2;
        o.suspiciousScanEnabled = suspicious;
        ApplyGlobalSettings(rows, o.settings);
        o.suggestedAction = suggestedAction;
        ::LoadCloudScanLimits(rows, o.settings);
    });
    {
        std::u16string pass =
            SettingsPassword::LoadDigest(database_, u"pass", kDefaultSettingsPassword);
        std::lock_guard hold(secretsLock_);
        settingsPassword_ = std::move(pass);
    }

    DeviceIdentityInputs inputs;
    inputs.stored = database_.GetDeviceUniqueId();
    inputs.smbiosTable = services_.smbiosTable ? services_.smbiosTable() : std::vector<uint8_t>{};
    inputs.machineSid = services_.machineSid ? services_.machineSid() : std::u16string();
    inputs.hostName = GetComputerHostName();
    inputs.dnsName = GetComputerDnsName();
    inputs.sha256 = services_.sha256;
    DeviceIdentity identity = ComputeDeviceIdentity(inputs);
    database_.SetDeviceUniqueId(identity.deviceUniqueId);
    deviceUniqueId_ = identity.deviceUniqueId;
    deviceIdentifiers_.insert(deviceIdentifiers_.end(), identity.identifiers.begin(),
                              identity.identifiers.end());
}

void ServiceContext::InitForInstall(int32_t updateChannel) {
    InitPaths();
    WriteServiceEventLog("InitPaths end");
    InitDatabase();
    WriteServiceEventLog("InitDatabase end");
    database_.SetGlobalSetting(u"updateChannel", Kestrin::FormatInt(updateChannel));
    // The built-in secrets become settings holding their digests, once; a value an
    // administrator set is kept.
    using Secret = std::pair<std::u16string_view, std::u16string_view>;
    for (const auto& [key, value] : {Secret{u"pass", kDefaultSettingsPassword},
                                     Secret{kUninstallMarkerKey, kDefaultUninstallMarker}}) {
        bool present = false;
        for (const GlobalSetting& row : database_.GetGlobalSettings()) {
            present = present || (row.Key == key && !row.Value.empty());
        }
        if (!present) SettingsPassword::Store(database_, std::u16string(key), value);
    }
}

bool ServiceContext::Init() {
    std::call_once(initOnce_, [this] {
        InitPaths();
        WriteServiceEventLog("InitPaths end");
        try {
            InitDatabase();
            WriteServiceEventLog("InitDatabase end");
            database_.InitScanLogs();
            WriteServiceEventLog("Database paths end");
            InitSystemInfo();
            WriteServiceEventLog("InitSystemInfo end");
        } catch (const std::exception& error) {
            // Without its database the service has nothing to serve.
            WriteServiceEventLog(std::string("Database start-up failed: ") + error.what());
            return;
        }
        WriteServiceEventLog("InitRemovableDisks end");

        AttachRequestDispatcher();
        pipeServer_.RequestHandlers().Add(
            this, [](void* context, Kestrin::NamedPipeServer*, const Kestrin::PeerCredentials& peer,
                     const SerializedObject& message, SerializedObject& reply) {
                reply = static_cast<ServiceContext*>(context)->HandleRequest(peer, message);
            });
        pipeServer_.StartPending();
        WriteServiceEventLog("Comminication started");

        // Requests that read the exclusion list wait until start-up has ended.
        std::string failure;
        auto exclusionsHold = components_->records.LoadExclusionsHeld(failure);
        if (!failure.empty()) WriteServiceEventLog("Exclusion list cannot be read: " + failure);
        WriteServiceEventLog("gbs end");

        bool loaded = LoadEngine();
        if (!loaded) {
            WriteServiceEventLog("Load engine failed");
            // A full update that put a signature set in place is loaded at once.
            if (!signatureDatabaseLoaded_ && updates_->FullDatabaseUpdate()) loaded = LoadEngine();
        }
        if (loaded) {
            ServiceSystemInfoRequest record;
            record.ProgramVersion = kProgramBuild;
            record.DatabaseVersion = databaseVersion_;
            record.DatabaseDate = databaseDate_;
            StoreUpdateInfo(record);
        }
        WriteServiceEventLog("Load engine end");
        WriteServiceEventLog("Manage locals end");

        securityCenterThread_ = std::thread([this] { SecurityCenterStatusThread(); });
        StartDriverDaemons();
        WriteServiceEventLog("Service start end");

        try {
            ApplyHiddenMode(IsSilentInstall());
        } catch (const std::exception& error) {
            WriteServiceEventLog(std::string("Hidden mode not set: ") + error.what());
        }
        initResult_ = true;
    });
    return initResult_;
}

void ServiceContext::StartDriverDaemons() {
    // The drivers are daemons of their own; one that is not there (not yet installed, or
    // it will not start) is logged and the service runs without it. Each report of a daemon
    // starting or stopping changes what the security center is told.
    for (DriverDaemon daemon : kDriverDaemons) {
        if (daemon == DriverDaemon::FileFilter && !components_->switches.RealTime()) continue;
        DriverDaemonClient& client = ClientOf(daemons_, daemon);
        client.Watch([this](bool) { ReportProtectionStatus(); });
        if (!client.Start()) {
            WriteServiceEventLog(std::string(DriverDaemonName(daemon)) +
                                 " is not available; going on without it");
        }
    }
}

// ---- Engine ------------------------------------------------------------------------------

bool ServiceContext::LoadEngine() {
    bool loaded = engine_->LoadEngine(paths_.signatureFolder, paths_.patchedSignatureFolder);
    SignatureFacts facts = engine_->Facts();
    databaseVersion_ = facts.databaseVersion;
    databaseDate_ = facts.databaseDate;
    signatureDatabaseLoaded_ = engine_->SignatureDatabaseLoaded();
    engineUnavailable_ = !signatureDatabaseLoaded_;
    if (loaded) signatureUpdatePending_ = false;
    return loaded;
}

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
