// ServiceContext: the protection service's one process-wide object. It owns the data folder
// and its files, the database-access object, the pipe server, the engine, the device
// identity and the settings secrets, and it makes and wires the service's parts by request
// area (the components) and the parts beyond the host through their seams (threat
// protection, the scan worker, the driver daemons, the update client, the event sink).
//
// Init runs the start-up sequence once (on the start worker's thread), logging each step
// to the event log; InitForInstall is the installation's subset of it. Clients are served
// from the moment the pipe server starts, while start-up goes on.
//
// Threads: the members are safe from any thread. The values set at start-up (paths,
// identity) are written before the pipe server starts and only read afterwards; the
// settings are an immutable snapshot swapped under a lock; the switches and engine facts
// are atomics; the database serialises itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
#include "velnor/seams/driver_daemons.h"
#include "velnor/seams/event_sink.h"
#include "velnor/seams/protection_operations.h"
#include "velnor/seams/removable_drives.h"
#include "velnor/seams/scan_worker.h"
#include "velnor/seams/scheduler.h"
#include "velnor/seams/service_site.h"
#include "velnor/seams/update_hooks.h"

struct HostComponents;
class RequestDispatcher;

// What the context takes from the machine and from the parts beyond the host; tests
// replace parts of it. An empty seam factory gives the host's stand-in (velnor/host/
// stand_ins.h).
struct HostServices {
    std::function<std::unique_ptr<EngineProvider>()> engineProvider = MakeLibraryEngineProvider;
    platform::securitycenter::Opener securityCenter = platform::securitycenter::OpenStandIn;
    SecurityCenter::Sleeper sleep;  // real sleeping when empty
    std::function<std::vector<uint8_t>()> smbiosTable = SmbiosInformation::QueryRawTables;
    std::function<std::u16string()> machineSid = GetMachineSid;
    // Upper-case SHA-256 of a text's UTF-16LE units; the engine's hash class when empty.
    std::function<std::u16string(std::u16string_view)> sha256;
    // Interval of the security-center status reports.
    std::chrono::milliseconds statusInterval{std::chrono::minutes(5)};
    std::chrono::milliseconds statusIntervalWhenPending{std::chrono::minutes(1)};

    // ---- Seams -------------------------------------------------------------------------
    std::function<std::unique_ptr<ProtectionOperations>(const ServiceSite&)> protection;
    std::function<std::unique_ptr<ScanWorker>(const ServiceSite&, ScanReports&)> scanWorker;
    std::function<std::unique_ptr<DriverDaemonClient>(DriverDaemon)> driverDaemon;
    std::function<std::unique_ptr<UpdateHooks>(const ServiceSite&)> updates;
    // The scheduler of scheduled tasks; none when empty.
    std::function<std::unique_ptr<Scheduler>(ScheduleHost&)> scheduler;
    // The removable-drive control; none when empty.
    std::function<std::unique_ptr<RemovableDriveControl>(const ServiceSite&, RemovableDriveHost&)>
        removableDrives;
    // Where events go; the pipe server when empty.
    std::shared_ptr<EventSink> events;
    // Where the parts log; the service event log when empty.
    std::function<void(std::string_view)> log;
    // The admin group of privileged requests; the setting "adminGroup" when empty.
    std::string adminGroup;
};

// The program build number the service reports.
inline constexpr int32_t kProgramBuild = 535;

class ServiceContext {
  public:
    // The process's one context, made on first use with the services given to
    // SetInstanceServices (the machine's and the stand-ins when none were).
    static ServiceContext& Instance();
    // The services of the process's context; before the first Instance() only.
    static void SetInstanceServices(HostServices services);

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
    // Ends the update client's threads (the service stops). Any thread, more than once.
    void StopUpdates();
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
    // Tells the security center whether real-time protection runs (state 0, else 2) and
    // whether signatures count as current (a silent installation, or automatic updates);
    // its failures are the centre's own and are ignored. May wait for a busy centre.
    void ReportProtectionStatus();
    // Real-time protection is on and its file-filter daemon runs; web protection likewise
    // with the network filter's.
    bool RealTimeProtectionRunning() const;
    bool WebProtectionRunning() const;
    // The web and computer protection switches are both on: web filtering judges packets.
    bool WebFilteringOn() const;
    // The computer (real-time) protection switch is on: opened files are judged.
    bool RealTimeOn() const;
    // The largest file scanned, in KB; below 1 no limit.
    int64_t MaxFileSizeToBeScannedKb() const;
    // The suggested action and the suspicious-scan switch as stored, kept in memory.
    int32_t SuggestedAction() const;
    bool SuspiciousScanOn() const;
    // The file types to scan, upper case (empty: every type); the list in force, unchanged
    // while held.
    std::shared_ptr<const std::vector<std::u16string>> FileTypesToBeScanned() const;
    // Whether the timing logs are written (setting "realTimeScanLogActive").
    bool RealTimeScanLogActive() const;

    // ---- Requests --------------------------------------------------------------------
    using RequestHandler = std::function<SerializedObject(const Kestrin::PeerCredentials& peer,
                                                          const SerializedObject& message)>;
    // Replaces the request handler. Any thread.
    void SetRequestHandler(RequestHandler handler);
    // Makes the dispatcher over the components, loads the stored lists they serve and
    // installs the dispatcher as the request handler. Once, after InitDatabase.
    void AttachRequestDispatcher();
    // Runs the current handler; a handler that throws gives the empty reply.
    SerializedObject HandleRequest(const Kestrin::PeerCredentials& peer,
                                   const SerializedObject& message);
    // The handler the context starts with: it answers GetSystemInfo (36) only.
    SerializedObject HandleBasicRequest(const Kestrin::PeerCredentials& peer,
                                        const SerializedObject& message);
    ServiceSystemInfoResponse GetSystemInfo();

    // ---- Parts -----------------------------------------------------------------------
    const DataPaths& Paths() const noexcept { return paths_; }
    Kestrin::KestrinPipeServer& PipeServer() noexcept { return pipeServer_; }
    HostComponents& Components() noexcept { return *components_; }
    // After AttachRequestDispatcher.
    RequestDispatcher& Dispatcher() noexcept { return *dispatcher_; }
    const std::u16string& DeviceUniqueId() const noexcept { return deviceUniqueId_; }
    const std::vector<DeviceIdentifier>& DeviceIdentifiers() const noexcept {
        return deviceIdentifiers_;
    }

  private:
    class PipeEvents;
    class ScheduleSite;
    class RemovableSite;

    void SecurityCenterStatusThread();
    // Waits for the interval or the stop; false once stopping.
    bool SleepUnlessStopping(std::chrono::milliseconds interval);
    // Whether the signatures count as current for the security center.
    bool SignaturesCurrent();
    void StartDriverDaemons();
    // The removable-disk whitelist, then the removable-drive control's start.
    void InitRemovableDisks();
    // The settings password's digest.
    std::u16string SettingsPasswordDigest() const;
    void Log(std::string_view line) const;

    HostServices services_;
    DataPaths paths_;
    ServiceDatabase database_;

  public:
    // The database (it serialises itself); the same object for the life of the context.
    ServiceDatabase& database{database_};

  private:
    Kestrin::KestrinPipeServer pipeServer_{u"\\\\.\\pipe\\velnor"};
    std::unique_ptr<EngineHost> engine_;
    SecurityCenter securityCenter_;
    std::once_flag initOnce_;
    bool initResult_ = false;

    // Written by LoadEngine, read by any thread.
    std::atomic<bool> engineUnavailable_{true};
    std::atomic<bool> signatureUpdatePending_{false};
    std::atomic<bool> signatureDatabaseLoaded_{false};
    std::atomic<int32_t> databaseVersion_{0}, databaseDate_{0};

    // Written by InitSystemInfo before the pipe server starts; read afterwards.
    std::u16string deviceUniqueId_;
    std::vector<DeviceIdentifier> deviceIdentifiers_;
    int64_t realTimeScanStart_ = 0;

    mutable std::mutex secretsLock_;
    std::u16string settingsPassword_;  // digest

    std::shared_ptr<EventSink> events_;
    std::unique_ptr<ProtectionOperations> protection_;
    std::unique_ptr<UpdateHooks> updates_;
    DriverDaemonClients daemons_;
    std::unique_ptr<HostComponents> components_;
    std::unique_ptr<RequestDispatcher> dispatcher_;
    std::unique_ptr<ScanWorker> scanWorker_;  // reports to the components: goes first
    std::unique_ptr<ScheduleSite> scheduleSite_;
    std::unique_ptr<Scheduler> scheduler_;  // starts scans: goes before the worker
    std::unique_ptr<RemovableSite> removableSite_;
    std::unique_ptr<RemovableDriveControl> removableDrives_;  // starts scans too

    std::mutex handlerLock_;
    std::shared_ptr<const RequestHandler> handler_;

    std::mutex stopLock_;
    std::condition_variable stopChanged_;
    bool stopping_ = false;
    std::thread securityCenterThread_;
};
