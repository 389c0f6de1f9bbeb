// ServiceContext: the protection service's one process-wide object. It owns the data folder
// and its files, the database-access object, the pipe server, the engine and the service's
// parts, and it wires them: the parts beyond the host through their seams (threat
// protection with its scan worker, the driver daemons, the update client, the scheduler,
// the removable-drive control, the event sink), then the host's parts by request area (the
// components) over them. What each part decides is its own; the context only makes them,
// hands each what it needs and runs the start-up sequence.
//
// Init runs the start-up sequence once (on the start worker's thread), logging each step
// to the event log; InitForInstall is the installation's subset of it. Clients are served
// from the moment the pipe server starts, while start-up goes on.
//
// Threads: the members are safe from any thread. The paths are written at start-up before
// the pipe server starts and only read afterwards; the parts guard themselves.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/messages.h"
#include "ipc/pipe_server.h"
#include "platform/security_center.h"
#include "velnor/database/service_database.h"
#include "velnor/host/device_identity.h"
#include "velnor/host/engine_host.h"
#include "velnor/host/security_center.h"
#include "velnor/host/update_site.h"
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
class AdminGroup;

// What the context takes from the machine and from the parts beyond the host; tests
// replace parts of it. The seams marked required must be given.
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
    // Threat protection, which also makes the scan worker (required).
    std::function<std::unique_ptr<ProtectionOperations>(const ServiceSite&, ProtectionHost&)>
        protection;
    // The client of each driver daemon (required).
    std::function<std::unique_ptr<DriverDaemonClient>(DriverDaemon)> driverDaemon;
    // The update client (required).
    std::function<std::unique_ptr<UpdateHooks>(const ServiceSite&, UpdateSite&)> updates;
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

class ServiceContext {
  public:
    // The process's one context, made on first use with the services given to
    // SetInstanceServices.
    static ServiceContext& Instance();
    // The services of the process's context; before the first Instance() only.
    static void SetInstanceServices(HostServices services);

    // Throws std::invalid_argument when a required seam is missing.
    explicit ServiceContext(HostServices services);
    // Stops the threads this context started (a process-wide instance is never destroyed).
    ~ServiceContext();
    ServiceContext(const ServiceContext&) = delete;
    ServiceContext& operator=(const ServiceContext&) = delete;

    // ---- Start-up --------------------------------------------------------------------
    // The data folder (0700) and its sub-folders under $VELNOR_ROOT, and the file paths.
    void InitPaths();
    // The three databases at their final version (throws on a database error).
    void InitDatabase();
    // The settings, the device identity and the real-time scan log's start.
    void InitSystemInfo();
    // The start-up sequence; true when it ran to its end. Runs once.
    bool Init();
    // Paths, databases, the update channel, and the built-in secrets as settings.
    void InitForInstall(int32_t updateChannel);
    // Reads the configuration file again (velnor/host/config_file.h) and takes up what
    // the running service keeps of it (the admin group, and with it the rights of the
    // connected clients); after Init.
    void ReloadConfiguration();

    // ---- Engine ----------------------------------------------------------------------
    // Loads the set in the signature folder; true when it loaded.
    bool LoadEngine();
    EngineHost& Engine() { return *engine_; }
    // Ends the update client's threads (the service stops). Any thread, more than once.
    void StopUpdates();

    // ---- Requests --------------------------------------------------------------------
    using RequestHandler = std::function<SerializedObject(const Kestrin::PeerCredentials& peer,
                                                          const Kestrin::PeerRights& rights,
                                                          const SerializedObject& message)>;
    // Replaces the request handler. Any thread.
    void SetRequestHandler(RequestHandler handler);
    // Makes the dispatcher over the components, loads the stored lists they serve and
    // installs the dispatcher as the request handler. Once, after InitDatabase.
    void AttachRequestDispatcher();
    // Runs the current handler; without one, or when it throws, the empty reply.
    SerializedObject HandleRequest(const Kestrin::PeerCredentials& peer,
                                   const Kestrin::PeerRights& rights,
                                   const SerializedObject& message);

    // ---- Parts -----------------------------------------------------------------------
    const DataPaths& Paths() const noexcept { return paths_; }
    Kestrin::KestrinPipeServer& PipeServer() noexcept { return pipeServer_; }
    HostComponents& Components() noexcept { return *components_; }
    // After AttachRequestDispatcher.
    RequestDispatcher& Dispatcher() noexcept { return *dispatcher_; }
    // Who is an administrator; the rights of each client come from it at accept.
    const AdminGroup& Administrators() const noexcept { return *adminGroup_; }

  private:
    class PipeEvents;
    class ProtectionSite;
    class UpdatesSite;
    class ScheduleSite;
    class RemovableSite;

    void StartDriverDaemons();
    // The removable-disk whitelist, then the removable-drive control's start.
    void InitRemovableDisks();

    HostServices services_;
    // Before the pipe server, whose accepts use it until the server has stopped.
    std::unique_ptr<AdminGroup> adminGroup_;
    DataPaths paths_;
    ServiceDatabase database_;

  public:
    // The database (it serialises itself); the same object for the life of the context.
    ServiceDatabase& database{database_};

  private:
    Kestrin::KestrinPipeServer pipeServer_{u"\\\\.\\pipe\\velnor"};
    std::unique_ptr<EngineHost> engine_;
    std::once_flag initOnce_;
    bool initResult_ = false;

    // Made in this order, ended in the reverse one: the parts each later one uses outlive it.
    std::shared_ptr<EventSink> events_;
    std::unique_ptr<ProtectionSite> protectionSite_;
    std::unique_ptr<ProtectionOperations> protection_;
    DriverDaemonClients daemons_;
    std::unique_ptr<UpdatesSite> updatesSite_;
    std::unique_ptr<UpdateHooks> updates_;
    std::unique_ptr<HostComponents> components_;
    std::unique_ptr<RequestDispatcher> dispatcher_;
    std::unique_ptr<ScanWorker> scanWorker_;  // reports to the components
    std::unique_ptr<ScheduleSite> scheduleSite_;
    std::unique_ptr<Scheduler> scheduler_;  // starts scans
    std::unique_ptr<RemovableSite> removableSite_;
    std::unique_ptr<RemovableDriveControl> removableDrives_;  // starts scans too

    std::mutex handlerLock_;
    std::shared_ptr<const RequestHandler> handler_;
};
