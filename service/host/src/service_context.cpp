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
#include "velnor/host/event_log.h"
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

ServiceContext& ServiceContext::Instance() {
    // Never destroyed: threads of the service reach it until the process ends.
    static ServiceContext* instance = new ServiceContext();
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
    pipeServer.Stop();
}

// ---- Start-up ----------------------------------------------------------------------------

void ServiceContext::InitPaths() {
    dataFolder = FromNarrow(platform::UnderRoot(platform::locations::kDataFolder));
    MakeFolder(dataFolder, 0700);
    quarantineFolder = Combine(dataFolder, u"Quarantine");
    MakeFolder(quarantineFolder, 0700);
    databasePath = Combine(dataFolder, u"Velnor.db");
    blacklistDatabasePath = Combine(dataFolder, u"Blacklist.db");
    cacheDatabasePath = Combine(dataFolder, u"Cache.db");
    logFilePath = Combine(dataFolder, u"VelnorLog.txt");
    realTimeScanLogPath = Combine(dataFolder, u"VelnorRealTimeScanLog");
    netFilterLogPath = Combine(dataFolder, u"VelnorNetFilterLog");
    outlookLogPath = Combine(dataFolder, u"VelnorOutlookLog");
    cacheFolder = Combine(dataFolder, u"Cache");
    MakeFolder(cacheFolder, 0700);
    updatesFolder = Combine(dataFolder, u"Updates");
    MakeFolder(updatesFolder, 0700);
    tempFolder = FromNarrow(platform::UnderRoot(platform::locations::kTempFolder));
    MakeFolder(tempFolder, 0700);
    signatureFolder = Combine(dataFolder, u"Signatures");
    patchedSignatureFolder = Combine(Combine(updatesFolder, u"Signatures"), u"Patched");
}

void ServiceContext::InitDatabase() {
    ::InitDatabase(database, DatabasePaths::In(dataFolder), [this](const std::u16string& stored) {
        std::lock_guard hold(secretsLock_);
        settingsPassword_ = stored;
    });
}

void ServiceContext::InitSystemInfo() {
    ServiceSystemInfoRequest info = database.LoadSystemInfo();
    if (info.IncompleteOptions) info = database.LoadScanOptions();

    autoUpdateEnabled = info.IsAutoUpdateEnable;
    updatePeriod = info.UpdatePeriod;
    maxFileSizeToBeScanned = info.MaxFileSizeToBeScanned;
    realTimeScanActiveAtStart = info.IsRealTimeScanActiveAtStart;
    fileTypesText = Kestrin::StringUtil::ToUpper(info.FileTypesToBeScanned);
    if (info.IsScanAllRemovableDrivesEnabled) settings.removableMediaScanType = 2;
    fileTypesToBeScanned = Kestrin::StringUtil::Split(fileTypesText, u'|');

    ScanLog realTime = database.GetRealTimeScanLog();
    realTimeScanLogId = realTime.TaskId;
    realTimeScanStart = realTime.StartDate < 0 ? 0 : realTime.StartDate;
    suspiciousScanEnabled = database.GetSuspiciousScanEnabled();

    std::vector<GlobalSetting> rows = database.GetGlobalSettings();
    ApplyGlobalSettings(rows, settings);
    {
        std::u16string pass =
            SettingsPassword::LoadDigest(database, u"pass", kDefaultSettingsPassword);
        std::u16string reset = SettingsPassword::LoadDigest(database, u"restPass", u"");
        std::lock_guard hold(secretsLock_);
        settingsPassword_ = std::move(pass);
        restPass_ = std::move(reset);
    }

    DeviceIdentityInputs inputs;
    inputs.stored = database.GetDeviceUniqueId();
    inputs.smbiosTable = services_.smbiosTable ? services_.smbiosTable() : std::vector<uint8_t>{};
    inputs.machineSid = services_.machineSid ? services_.machineSid() : std::u16string();
    inputs.hostName = GetComputerHostName();
    inputs.dnsName = GetComputerDnsName();
    inputs.sha256 = services_.sha256;
    DeviceIdentity identity = ComputeDeviceIdentity(inputs);
    database.SetDeviceUniqueId(identity.deviceUniqueId);
    deviceUniqueId = identity.deviceUniqueId;
    deviceIdentifiers.insert(deviceIdentifiers.end(), identity.identifiers.begin(),
                             identity.identifiers.end());

    agentId = database.GetAgentId();
    suggestedAction = database.GetSuggestedAction();
    LoadCloudScanLimits();
}

void ServiceContext::InitForInstall(int32_t updateChannel) {
    InitPaths();
    WriteServiceEventLog("InitPaths end");
    InitDatabase();
    WriteServiceEventLog("InitDatabase end");
    database.SetGlobalSetting(u"updateChannel", Kestrin::FormatInt(updateChannel));
    // The built-in secrets become settings holding their digests, once; a value an
    // administrator set is kept.
    using Secret = std::pair<std::u16string_view, std::u16string_view>;
    for (const auto& [key, value] : {Secret{u"pass", kDefaultSettingsPassword},
                                     Secret{kUninstallMarkerKey, kDefaultUninstallMarker}}) {
        bool present = false;
        for (const GlobalSetting& row : database.GetGlobalSettings()) {
            present = present || (row.Key == key && !row.Value.empty());
        }
        if (!present) SettingsPassword::Store(database, std::u16string(key), value);
    }
}

bool ServiceContext::Init() {
    std::call_once(initOnce_, [this] {
        InitPaths();
        WriteServiceEventLog("InitPaths end");
        try {
            InitDatabase();
            WriteServiceEventLog("InitDatabase end");
            database.InitScanLogs();
            WriteServiceEventLog("Database paths end");
            InitSystemInfo();
            WriteServiceEventLog("InitSystemInfo end");
        } catch (const std::exception& error) {
            // Without its database the service has nothing to serve.
            WriteServiceEventLog(std::string("Database start-up failed: ") + error.what());
            return;
        }
        WriteServiceEventLog("InitRemovableDisks end");

        pipeServer.RequestHandlers().Add(
            this, [](void* context, Kestrin::NamedPipeServer*, const Kestrin::PeerCredentials& peer,
                     const SerializedObject& message, SerializedObject& reply) {
                reply = static_cast<ServiceContext*>(context)->HandleRequest(peer, message);
            });
        pipeServer.StartPending();
        WriteServiceEventLog("Comminication started");

        // Requests that read the exclusion list wait until start-up has ended.
        std::unique_lock whiteListHold(whiteListLock);
        try {
            whiteList = database.GetWhiteList();
        } catch (const std::exception& error) {
            WriteServiceEventLog(std::string("Exclusion list cannot be read: ") + error.what());
        }
        WriteServiceEventLog("gbs end");

        if (LoadEngine()) {
            ServiceSystemInfoRequest record;
            record.ProgramVersion = kProgramBuild;
            record.DatabaseVersion = databaseVersion;
            record.DatabaseDate = databaseDate;
            StoreUpdateInfo(record);
        } else {
            WriteServiceEventLog("Load engine failed");
            if (!signatureDatabaseLoaded) {
                if (services_.fullDatabaseUpdate) {
                    services_.fullDatabaseUpdate(*this);
                } else {
                    WriteServiceEventLog("Full database update is not available");
                }
            }
        }
        WriteServiceEventLog("Load engine end");
        WriteServiceEventLog("Manage locals end");

        securityCenterThread_ = std::thread([this] { SecurityCenterStatusThread(); });

        // The three drivers are daemons of their own; until they are installed the service
        // runs without them, as it does when a driver will not start.
        for (const char* driver : {"vnetflt", "vfsflt", "vprocguard"}) {
            if (std::string_view(driver) == "vfsflt" && !realTimeProtection) continue;
            WriteServiceEventLog(std::string(driver) + " is not available; going on without it");
        }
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

// ---- Engine ------------------------------------------------------------------------------

bool ServiceContext::LoadEngine() {
    bool loaded = engine_->LoadEngine(signatureFolder, patchedSignatureFolder);
    SignatureFacts facts = engine_->Facts();
    databaseVersion = facts.databaseVersion;
    databaseDate = facts.databaseDate;
    gbsVersion = facts.gbsVersion;
    pesVersion = facts.pesVersion;
    uasVersion = facts.uasVersion;
    signatureDatabaseLoaded = engine_->SignatureDatabaseLoaded();
    engineUnavailable = !signatureDatabaseLoaded;
    if (loaded) signatureUpdatePending = false;
    return loaded;
}

void ServiceContext::StoreUpdateInfo(const ServiceSystemInfoRequest& record) {
    try {
        database.SetUpdateInfo(record);
    } catch (const std::exception& error) {
        WriteServiceEventLog(std::string("Update information not stored: ") + error.what());
    }
    ServiceUpdateEventArguments event;
    event.ProgramVersion = record.ProgramVersion;
    event.DatabaseVersion = record.DatabaseVersion;
    event.BlackListVersion = record.BlackListVersion;
    event.DatabaseDate = record.DatabaseDate;
    pipeServer.Broadcast(ServiceEvent::Make<ServiceEventKind::UpdateApplied>(event));
}

// ---- Settings ----------------------------------------------------------------------------

void ServiceContext::LoadCloudScanLimits() {
    ::LoadCloudScanLimits(database.GetGlobalSettings(), settings);
}

void ServiceContext::SetCloudScanType(int32_t type) {
    settings.cScanType = type;
    database.SetGlobalSetting(u"cScanType", Kestrin::FormatInt(type));
    LoadCloudScanLimits();
}

bool ServiceContext::IsSilentInstall() {
    for (const GlobalSetting& row : database.GetGlobalSettings()) {
        if (row.Key == u"isSilentInstall") return ParseSettingBool(row.Value);
    }
    return false;
}

void ServiceContext::SetSilentInstall(bool silent) {
    database.SetGlobalSetting(u"isSilentInstall", silent ? u"true" : u"false");
}

void ServiceContext::SetRealTimeScanLogActive(bool active) {
    settings.realTimeScanLogActive = active;
    database.SetGlobalSetting(u"realTimeScanLogActive", active ? u"true" : u"false");
}

void ServiceContext::SetSettingsPassword(const std::u16string& password) {
    std::u16string text = password;
    Kestrin::StringUtil::TrimTrailingNulls(text);
    std::u16string digest = SettingsPassword::Hash(text);
    database.SetGlobalSetting(u"pass", digest);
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
        for (const GlobalSetting& row : database.GetGlobalSettings()) {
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
    database.SaveRemoteHost(std::string(buffer.GetString(), buffer.GetSize()), key);
}

// ---- Requests ----------------------------------------------------------------------------

void ServiceContext::SetRequestHandler(RequestHandler handler) {
    auto shared = std::make_shared<const RequestHandler>(std::move(handler));
    std::lock_guard hold(handlerLock_);
    handler_ = std::move(shared);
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
    ServiceSystemInfoResponse response;
    response.ProgramVersion = kProgramBuild;
    response.DatabaseVersion = databaseVersion;
    // The passwords stay in the service: clients check one with VerifySettingsPassword.
    response.ReservedDate1 = databaseDate.load();
    response.DatabaseDate = database.GetDatabaseDate();
    response.NotificationsDisabled = notificationsDisabled;
    response.ComputerProtection = realTimeProtection;
    response.RealTimeStartTime = realTimeScanStart;
    response.DeviceUniqueId = deviceUniqueId;
    response.WebProtection = webProtection;
    response.ProtectionSwitch3 = mailProtection;
    response.RemovableDeviceProtection = settings.removableDeviceProtection;
    response.AlertTimeoutCount = settings.dialogApparanceCount;
    return response;
}

// ---- Security center ---------------------------------------------------------------------

bool ServiceContext::SleepUnlessStopping(std::chrono::milliseconds interval) {
    std::unique_lock hold(stopLock_);
    return !stopChanged_.wait_for(hold, interval, [this] { return stopping_; });
}

void ServiceContext::SecurityCenterStatusThread() {
    std::chrono::milliseconds interval = services_.statusInterval;
    do {
        bool upToDate = false;
        try {
            upToDate = IsSilentInstall() || autoUpdateEnabled;
        } catch (const std::exception&) {
            upToDate = autoUpdateEnabled;
        }
        HRESULT result =
            securityCenter_.ReportSecurityCenterStatus(realTimeProtection ? 0 : 2, upToDate);
        if (result == platform::securitycenter::kPending)
            interval = services_.statusIntervalWhenPending;
    } while (SleepUnlessStopping(interval));
}
