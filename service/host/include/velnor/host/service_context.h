// ServiceContext: the protection service's one process-wide object. Every part of the
// service reaches it through Instance() and finds there the data folder and its files,
// the database-access object, the settings read at start-up, the device identity, the
// engine, the protection switches, the pipe server and the threads start-up begins.
//
// Init runs the start-up sequence once (on the start worker's thread), logging each step
// to the event log; InitForInstall is the installation's subset of it. Clients are served
// from the moment the pipe server starts, while start-up goes on.
//
// Threads: the flags and settings values are written at start-up and by the request
// handlers and read by any thread; those that change after start-up are atomics. The
// database serialises itself; the engine is reached through EngineHost (shared
// ownership per scan); the exclusion list is under whiteListLock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/messages.h"
#include "ipc/pipe_server.h"
#include "platform/security_center.h"
#include "velnor/database/service_database.h"
#include "velnor/host/device_identity.h"
#include "velnor/host/engine_host.h"
#include "velnor/host/global_settings.h"
#include "velnor/host/security_center.h"

class ServiceContext;

// What the context takes from the machine; tests replace parts of it.
struct HostServices {
    std::function<std::unique_ptr<EngineProvider>()> engineProvider = MakeLibraryEngineProvider;
    platform::securitycenter::Opener securityCenter = platform::securitycenter::OpenStandIn;
    SecurityCenter::Sleeper sleep;  // real sleeping when empty
    std::function<std::vector<uint8_t>()> smbiosTable = SmbiosInformation::QueryRawTables;
    std::function<std::u16string()> machineSid = GetMachineSid;
    // Upper-case SHA-256 of a text's UTF-16LE units; the engine's hash class when empty.
    std::function<std::u16string(std::u16string_view)> sha256;
    // The full signature update of the update subsystem; true when it loaded an engine.
    // Until that subsystem is linked in, the step reports that it is not available.
    std::function<bool(ServiceContext&)> fullDatabaseUpdate;
    // Interval of the security-center status reports.
    std::chrono::milliseconds statusInterval{std::chrono::minutes(5)};
    std::chrono::milliseconds statusIntervalWhenPending{std::chrono::minutes(1)};
};

// The program build number the service reports.
inline constexpr int32_t kProgramBuild = 535;

class ServiceContext {
  public:
    // The process's one context, made with the machine's services on first use.
    static ServiceContext& Instance();

    explicit ServiceContext(HostServices services = {});
    // Stops the threads this context started (a process-wide instance is never destroyed).
    ~ServiceContext();
    ServiceContext(const ServiceContext&) = delete;
    ServiceContext& operator=(const ServiceContext&) = delete;

    // ---- Start-up --------------------------------------------------------------------
    // The data folder (0700) and its sub-folders under $VELNOR_ROOT, and the file paths.
    void InitPaths();
    // The three databases at their final version (throws on a database error).
    void InitDatabase();
    // The settings (GlobalSettings and the SystemInfo row) and the device identity.
    void InitSystemInfo();
    // The start-up sequence; true when it ran to its end. Runs once.
    bool Init();
    // Paths, databases, the update channel, and the built-in secrets as settings.
    void InitForInstall(int32_t updateChannel);

    // ---- Engine ----------------------------------------------------------------------
    bool LoadEngine();
    EngineHost& Engine() { return *engine_; }
    // Stores the versions and dates of an update and tells the clients (event 24).
    void StoreUpdateInfo(const ServiceSystemInfoRequest& record);

    // ---- Settings --------------------------------------------------------------------
    void LoadCloudScanLimits();
    void SetCloudScanType(int32_t type);
    bool IsSilentInstall();
    void SetSilentInstall(bool silent);
    void SetRealTimeScanLogActive(bool active);
    // Stores the digest of the password under "pass" and keeps it.
    void SetSettingsPassword(const std::u16string& password);
    // True when `typed` is the settings password.
    bool VerifySettingsPassword(const std::u16string& typed) const;
    // True when `word` is the uninstall marker word (setting "uninstallMarker").
    bool VerifyUninstallMarker(const std::u16string& word);
    // The remote management host and its key, from the command line at installation.
    void SetRemoteHosts(std::u16string host, const std::u16string& key);

    // ---- Requests --------------------------------------------------------------------
    using RequestHandler = std::function<SerializedObject(const Kestrin::PeerCredentials& peer,
                                                          const SerializedObject& message)>;
    // Replaces the request handler (the dispatcher installs itself here). Any thread.
    void SetRequestHandler(RequestHandler handler);
    // Runs the current handler; a handler that throws gives the empty reply.
    SerializedObject HandleRequest(const Kestrin::PeerCredentials& peer,
                                   const SerializedObject& message);
    // The handler the context starts with: it answers GetSystemInfo (36) only.
    SerializedObject HandleBasicRequest(const Kestrin::PeerCredentials& peer,
                                        const SerializedObject& message);
    ServiceSystemInfoResponse GetSystemInfo();

    // ---- State -----------------------------------------------------------------------
    std::u16string dataFolder, quarantineFolder, databasePath, blacklistDatabasePath, cacheFolder,
        cacheDatabasePath, logFilePath, updatesFolder, realTimeScanLogPath, netFilterLogPath,
        outlookLogPath, signatureFolder, patchedSignatureFolder, tempFolder;

    ServiceDatabase database;
    Kestrin::KestrinPipeServer pipeServer{u"\\\\.\\pipe\\velnor"};

    std::atomic<bool> realTimeProtection{true};
    std::atomic<bool> webProtection{true};
    std::atomic<bool> mailProtection{true};
    std::atomic<bool> notificationsDisabled{false};
    std::atomic<bool> quarantineEnabled{true};
    // True while no engine is loaded: scans wait for one.
    std::atomic<bool> engineUnavailable{true};
    std::atomic<bool> signatureUpdatePending{false};
    std::atomic<bool> signatureDatabaseLoaded{false};
    std::atomic<int32_t> databaseVersion{0}, databaseDate{0}, gbsVersion{0}, pesVersion{0},
        uasVersion{0};

    GlobalSettingsValues settings;
    bool autoUpdateEnabled = false;
    int32_t updatePeriod = 0;
    int64_t maxFileSizeToBeScanned = 0;
    bool realTimeScanActiveAtStart = false;
    std::u16string fileTypesText;
    std::vector<std::u16string> fileTypesToBeScanned;
    int64_t realTimeScanLogId = 1;
    int64_t realTimeScanStart = 0;
    bool suspiciousScanEnabled = true;
    std::u16string deviceUniqueId;
    std::vector<DeviceIdentifier> deviceIdentifiers;
    std::u16string agentId;
    int32_t suggestedAction = 0;
    int64_t osBuildNumber = 0;

    std::vector<WhiteListData> whiteList;
    std::shared_mutex whiteListLock;

  private:
    void SecurityCenterStatusThread();
    // Waits for the interval or the stop; false once stopping.
    bool SleepUnlessStopping(std::chrono::milliseconds interval);
    // The settings and reset-password digests.
    std::u16string SettingsPasswordDigest() const;

    HostServices services_;
    std::unique_ptr<EngineHost> engine_;
    SecurityCenter securityCenter_;
    std::once_flag initOnce_;
    bool initResult_ = false;

    mutable std::mutex secretsLock_;
    std::u16string settingsPassword_;  // digest
    std::u16string restPass_;          // digest

    std::mutex handlerLock_;
    std::shared_ptr<const RequestHandler> handler_;

    std::mutex stopLock_;
    std::condition_variable stopChanged_;
    bool stopping_ = false;
    std::thread securityCenterThread_;
};
