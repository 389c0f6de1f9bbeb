// ServiceAssembly: the protection service's parts, made by the program's main and owned by
// it (there is no process-wide instance). It owns the data folder and its files, the
// database, the pipe server, the engine library and the engine on it, and the service's
// parts, and wires them, lending each what it uses (the engine library goes to the engine,
// to the parts beyond the host through their site and to the records' digests): the parts
// beyond the host through their seams (threat protection with its scan worker, the driver
// daemons, the update client, the scheduler, the removable-drive control, the event sink),
// then the host's parts by request area (the components) over them. What each part decides
// is its own; the sites the seams are given only pass calls on to the part that owns them.
//
// Init runs the start-up sequence once (on the start worker's thread): a table of named
// steps, each logged to the event log as it ends, under one rule for failures. Clients are
// served from the moment the pipe server starts, while start-up goes on. The installation
// and the removal make no assembly: they need the stored settings alone
// (velnor/install/data_folder.h, SettingsStore).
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
#include "platform/identity/device_identity.h"
#include "platform/security_center.h"
#include "velnor/database/service_database.h"
#include "velnor/engine/engine_host.h"
#include "velnor/engine/engine_library.h"
#include "velnor/host/update_site.h"
#include "velnor/install/security_center.h"
#include "velnor/seams/driver_daemons.h"
#include "velnor/seams/event_sink.h"
#include "velnor/seams/protection_operations.h"
#include "velnor/seams/removable_drives.h"
#include "velnor/seams/scan_worker.h"
#include "velnor/seams/scheduler.h"
#include "velnor/seams/service_site.h"
#include "velnor/seams/update_hooks.h"

namespace Velnor::Database {
class SettingsStore;
}

namespace Velnor::Requests {
struct HostComponents;
class RequestDispatcher;
class AdminGroup;
class ProtectionAnnouncer;
class ProtectionSwitches;
class SettingsComponent;
class ProtectionStatus;
class ListPublishers;
class RecordsComponent;
class ScanTaskComponent;
class ScheduledTasks;
class Shredder;
class ProtectionQueries;
class UpdateInfo;
class UpdateComponent;
}  // namespace Velnor::Requests

namespace Velnor::Host {

// What the context takes from the machine and from the parts beyond the host; tests
// replace parts of it. The seams marked required must be given.
struct HostServices {
    // Where engine objects come from; the provider over the assembly's engine library (the
    // one beside the program) when empty.
    std::function<std::unique_ptr<Velnor::Engine::EngineProvider>()> engineProvider;
    platform::securitycenter::Opener securityCenter = platform::securitycenter::OpenStandIn;
    Velnor::Install::SecurityCenter::Sleeper sleep;  // real sleeping when empty
    std::function<std::vector<uint8_t>()> smbiosTable =
        platform::identity::SmbiosInformation::QueryRawTables;
    std::function<std::u16string()> machineSid = platform::identity::GetMachineSid;
    // Upper-case SHA-256 of a text's UTF-16LE units; the engine's hash class (over the
    // assembly's engine library) when empty.
    std::function<std::u16string(std::u16string_view)> sha256;
    // Interval of the security-center status reports.
    std::chrono::milliseconds statusInterval{std::chrono::minutes(5)};
    std::chrono::milliseconds statusIntervalWhenPending{std::chrono::minutes(1)};

    // ---- Seams -------------------------------------------------------------------------
    // Threat protection, which also makes the scan worker (required).
    std::function<std::unique_ptr<Velnor::Seams::ProtectionOperations>(
        const Velnor::Seams::ServiceSite&, Velnor::Seams::ProtectionHost&)>
        protection;
    // The client of each driver daemon (required).
    std::function<std::unique_ptr<Velnor::Seams::DriverDaemonClient>(Velnor::Seams::DriverDaemon)>
        driverDaemon;
    // The update client (required).
    std::function<std::unique_ptr<Velnor::Seams::UpdateHooks>(const Velnor::Seams::ServiceSite&,
                                                              UpdateSite&)>
        updates;
    // The scheduler of scheduled tasks; none when empty.
    std::function<std::unique_ptr<Velnor::Seams::Scheduler>(Velnor::Seams::ScheduleHost&)>
        scheduler;
    // The removable-drive control; none when empty.
    std::function<std::unique_ptr<Velnor::Seams::RemovableDriveControl>(
        const Velnor::Seams::ServiceSite&, Velnor::Seams::RemovableDriveHost&)>
        removableDrives;
    // Where events go; the pipe server when empty.
    std::shared_ptr<Velnor::Seams::EventSink> events;
    // Where the parts log; the service event log when empty.
    std::function<void(std::string_view)> log;
    // The admin group of privileged requests; the setting "adminGroup" when empty.
    std::string adminGroup;
};

class ServiceAssembly {
  public:
    // Throws std::invalid_argument when a required seam is missing.
    explicit ServiceAssembly(HostServices services);
    // Stops the threads this assembly started, the parts in the reverse order of their
    // making; each finishes what it holds (the block log writes what waits, or logs how
    // many rows could not be stored). The program destroys its assembly when the service
    // ends, within a time limit.
    ~ServiceAssembly();
    ServiceAssembly(const ServiceAssembly&) = delete;
    ServiceAssembly& operator=(const ServiceAssembly&) = delete;

    // ---- Start-up --------------------------------------------------------------------
    // The data folder and its paths (MakeServiceDataFolder, velnor/install/data_folder.h).
    void InitPaths();
    // The three databases at their final version, and the settings stored there (throws on
    // a database error).
    void InitDatabase();
    // The settings, the device identity and the real-time scan log's start.
    void InitSystemInfo();
    // The start-up sequence; true when it ran to its end. Runs once.
    bool Init();
    // Reads the stored settings and the configuration file again (velnor/host/config_file.h);
    // each change reaches its users through the settings store (a new admin group makes
    // the rights of the connected clients again). After Init.
    void ReloadConfiguration();

    // ---- Engine ----------------------------------------------------------------------
    // Loads the set in the signature folder; true when it loaded.
    bool LoadEngine();
    Velnor::Engine::EngineHost& Engine() { return *engine_; }
    // Ends the update client's threads (the service stops). Any thread, more than once.
    void StopUpdates();

    // ---- Stop --------------------------------------------------------------------------
    // The first step of the service's stop, before the daemons it started are stopped: a
    // daemon's end or return no longer reaches the protections, and the clients that seek
    // their daemon again once it has gone (real-time protection's file filter client, the
    // process guard's report client) disconnect and seek it no more. Left to themselves they
    // would try again, and say so, while the rest of the service stops: the daemons' own
    // manager stops them ahead of the service. After Init; more than once, the destructor's
    // first step too.
    void StopDaemonConnections();

    // ---- Requests --------------------------------------------------------------------
    // Hands work to be done once the reply is written (see NamedPipeServer::AfterReply);
    // empty where nothing writes a reply: the work is then done at once.
    using AfterReply = std::function<void(std::function<void()>)>;
    using RequestHandler = std::function<SerializedObject(const Kestrin::PeerCredentials& peer,
                                                          const Kestrin::PeerRights& rights,
                                                          const SerializedObject& message,
                                                          const AfterReply& afterReply)>;
    // Replaces the request handler. Any thread.
    void SetRequestHandler(RequestHandler handler);
    // Makes the dispatcher over the components, loads the stored lists they serve and
    // installs the dispatcher as the request handler. Once, after InitDatabase.
    void AttachRequestDispatcher();
    // Runs the current handler; without one, or when it throws, the empty reply.
    SerializedObject HandleRequest(const Kestrin::PeerCredentials& peer,
                                   const Kestrin::PeerRights& rights,
                                   const SerializedObject& message,
                                   const AfterReply& afterReply = {});

    // ---- Parts -----------------------------------------------------------------------
    const Velnor::Seams::DataPaths& Paths() const noexcept { return paths_; }
    // The database (it serialises itself); the same object for the life of the assembly.
    Velnor::Database::ServiceDatabase& Database() noexcept { return database_; }
    Kestrin::KestrinPipeServer& PipeServer() noexcept { return pipeServer_; }
    Velnor::Requests::HostComponents& Components() noexcept { return *components_; }
    // After AttachRequestDispatcher.
    Velnor::Requests::RequestDispatcher& Dispatcher() noexcept { return *dispatcher_; }
    // Who is an administrator; the rights of each client come from it at accept.
    const Velnor::Requests::AdminGroup& Administrators() const noexcept { return *adminGroup_; }
    // The settings: every write of a GlobalSettings key goes through it.
    Velnor::Database::SettingsStore& Settings() noexcept { return *settingsStore_; }

  private:
    // One step of the start-up sequence (start_up.cpp).
    struct StartUpStep;
    class PipeEvents;
    class ProtectionSite;
    class UpdatesSite;
    class ScheduleSite;
    class RemovableSite;

    // The steps of Init, in order.
    void ReadConfiguration();
    void InitRemovableDisks();  // the whitelist, then the removable-drive control's start
    void StartCommunication();
    void LoadExclusions();
    void LoadSignatures();
    void StartProtection();
    void StartReportsAndDaemons();
    void SetHiddenMode();
    void StartUpdates();
    void StartScheduler();
    void StartDriverDaemons();

    HostServices services_;
    // Before the pipe server, whose accepts use it until the server has stopped.
    std::unique_ptr<Velnor::Requests::AdminGroup> adminGroup_;
    Velnor::Seams::DataPaths paths_;
    Velnor::Database::ServiceDatabase database_;
    // The settings, loaded with the databases; every part made below reads them.
    std::unique_ptr<Velnor::Database::SettingsStore> settingsStore_;
    Kestrin::KestrinPipeServer pipeServer_{u"\\\\.\\pipe\\velnor"};
    // The engine library beside the program, lent to every part that makes engine objects;
    // it outlives them all (the parts made below go first).
    Velnor::Engine::EngineLibrary engineLibrary_;
    std::unique_ptr<Velnor::Engine::EngineHost> engine_;
    std::once_flag initOnce_;
    bool initResult_ = false;

    // Made in this order, ended in the reverse one: the parts each later one uses outlive it.
    std::shared_ptr<Velnor::Seams::EventSink> events_;
    std::unique_ptr<Velnor::Requests::ProtectionAnnouncer> announcer_;
    std::unique_ptr<Velnor::Requests::ProtectionSwitches> switches_;
    std::unique_ptr<Velnor::Requests::SettingsComponent> settings_;
    std::unique_ptr<ProtectionSite> protectionSite_;
    std::unique_ptr<Velnor::Seams::ProtectionOperations> protection_;
    Velnor::Seams::DriverDaemonClients daemons_;
    std::unique_ptr<Velnor::Requests::ProtectionStatus> status_;
    std::unique_ptr<Velnor::Requests::ListPublishers> lists_;
    std::unique_ptr<Velnor::Requests::RecordsComponent> records_;
    std::unique_ptr<Velnor::Requests::ScanTaskComponent> scans_;
    std::unique_ptr<Velnor::Requests::ScheduledTasks> schedules_;
    std::unique_ptr<Velnor::Requests::Shredder> shredder_;
    std::unique_ptr<Velnor::Requests::ProtectionQueries> queries_;
    std::unique_ptr<Velnor::Requests::UpdateInfo> updateInfo_;
    std::unique_ptr<UpdatesSite> updatesSite_;
    std::unique_ptr<Velnor::Seams::UpdateHooks> updates_;
    std::unique_ptr<Velnor::Requests::UpdateComponent> updateRequests_;
    std::unique_ptr<Velnor::Requests::HostComponents> components_;  // the view over the parts above
    std::unique_ptr<Velnor::Requests::RequestDispatcher> dispatcher_;
    std::unique_ptr<Velnor::Seams::ScanWorker> scanWorker_;  // reports to the scan tasks
    std::unique_ptr<ScheduleSite> scheduleSite_;
    std::unique_ptr<Velnor::Seams::Scheduler> scheduler_;  // starts scans
    std::unique_ptr<RemovableSite> removableSite_;
    std::unique_ptr<Velnor::Seams::RemovableDriveControl> removableDrives_;  // starts scans too

    std::mutex handlerLock_;
    std::shared_ptr<const RequestHandler> handler_;
};

}  // namespace Velnor::Host
