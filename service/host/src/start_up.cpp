// ServiceAssembly's start-up: the data folder and its databases (velnor/install/data_folder.h),
// the settings and identity, the start-up sequence (a table of steps with their log lines),
// and the driver daemons.
#include <sys/resource.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "velnor/host/config_file.h"
#include "velnor/host/service_assembly.h"
#include "velnor/install/data_folder.h"
#include "velnor/install/event_log.h"
#include "velnor/requests/admin_group.h"
#include "velnor/requests/host_components.h"
#include "velnor/requests/request_dispatcher.h"

namespace Velnor::Host {

using Velnor::Seams::ClientOf;
using Velnor::Seams::DriverDaemon;
using Velnor::Seams::DriverDaemonClient;
using Velnor::Seams::DriverDaemonName;
using Velnor::Seams::kDriverDaemons;

namespace {

// Client caps that fit the descriptors the process may have: each client socket costs about
// four (the socket and three events) and the service keeps a few hundred for itself. The
// administrators' and root's reserves, an eighth of the total each, fit in the margin.
Kestrin::ConnectionLimits ClientLimits() {
    Kestrin::ConnectionLimits limits;
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0) descriptors.rlim_cur = 1024;
    const size_t forClients =
        descriptors.rlim_cur > 768 ? static_cast<size_t>((descriptors.rlim_cur - 256) / 5) : 96;
    limits.total = std::min(limits.total, forClients);
    limits.adminReserve = std::min(limits.adminReserve, std::max<size_t>(limits.total / 8, 8));
    limits.rootReserve = std::min(limits.rootReserve, std::max<size_t>(limits.total / 8, 8));
    limits.perUser = std::min(limits.perUser, limits.total / 2);
    return limits;
}

}  // namespace

void ServiceAssembly::InitPaths() { paths_ = Velnor::Install::MakeServiceDataFolder(); }

void ServiceAssembly::InitDatabase() {
    Velnor::Install::OpenServiceDatabases(database_, paths_);
    settingsStore_->Load();
}

void ServiceAssembly::InitSystemInfo() {
    components_->settings.Load();
    platform::identity::DeviceIdentityInputs inputs;
    inputs.stored = database_.GetDeviceUniqueId();
    inputs.smbiosTable = services_.smbiosTable ? services_.smbiosTable() : std::vector<uint8_t>{};
    inputs.machineSid = services_.machineSid ? services_.machineSid() : std::u16string();
    inputs.hostName = platform::identity::GetComputerHostName();
    inputs.dnsName = platform::identity::GetComputerDnsName();
    inputs.sha256 = services_.sha256;
    platform::identity::DeviceIdentity identity = platform::identity::ComputeDeviceIdentity(inputs);
    database_.SetDeviceUniqueId(identity.deviceUniqueId);
    components_->status.SetStartUpFacts(std::move(identity),
                                        database_.GetRealTimeScanLog().StartDate);
}

// ---- The start-up sequence ---------------------------------------------------------------

// One step: what it does, the line logged once it has ended (none: nothing), and what a
// failure (an exception) means. The rule is the same for every step: the failure is logged
// as `failure` followed by the error's text; a step the service cannot run without ends the
// start-up there, any other is logged and the sequence goes on as if it had ended (its end
// line too).
struct ServiceAssembly::StartUpStep {
    void (ServiceAssembly::*run)();
    const char* ended;
    const char* failure;
    bool required;
};

namespace {

constexpr const char* kDatabaseFailed = "Database start-up failed: ";

}  // namespace

// Clients are served from "Comminication started" on; the exclusions are in force before
// anything can scan, and the engine is loaded before protection starts. Only the
// removable-disk whitelist, the exclusions and the hidden mode may fail and leave the
// service running: without any other step it does not serve what it stands for, and ends
// (its manager starts it again).
bool ServiceAssembly::Init() {
    static constexpr StartUpStep kSteps[] = {
        {&ServiceAssembly::InitPaths, "InitPaths end", "Data folder start-up failed: ", true},
        // Without its database the service has nothing to serve.
        {&ServiceAssembly::InitDatabase, "InitDatabase end", kDatabaseFailed, true},
        {&ServiceAssembly::ReadConfiguration, "Database paths end", kDatabaseFailed, true},
        {&ServiceAssembly::InitSystemInfo, "InitSystemInfo end", kDatabaseFailed, true},
        {&ServiceAssembly::InitRemovableDisks, "InitRemovableDisks end",
         "Removable-disk whitelist not loaded: ", false},
        {&ServiceAssembly::StartCommunication, "Comminication started",
         "Communication not started: ", true},
        {&ServiceAssembly::LoadExclusions, "gbs end", "Exclusion list cannot be read: ", false},
        {&ServiceAssembly::LoadSignatures, "Load engine end", "Signatures not loaded: ", true},
        {&ServiceAssembly::StartProtection, "Manage locals end", "Protection not started: ",
         true},
        {&ServiceAssembly::StartReportsAndDaemons, "Service start end",
         "Reports and daemons not started: ", true},
        {&ServiceAssembly::SetHiddenMode, nullptr, "Hidden mode not set: ", false},
        {&ServiceAssembly::StartUpdates, nullptr, "Updates not started: ", true},
        // Last: a task due while the service started runs now that scans can.
        {&ServiceAssembly::StartScheduler, nullptr, "Scheduler not started: ", true},
    };
    std::call_once(initOnce_, [this] {
        for (const StartUpStep& step : kSteps) {
            try {
                (this->*step.run)();
            } catch (const std::exception& error) {
                Velnor::Install::WriteServiceEventLog(std::string(step.failure) + error.what());
                if (step.required) return;
            }
            if (step.ended != nullptr) Velnor::Install::WriteServiceEventLog(step.ended);
        }
        initResult_ = true;
    });
    return initResult_;
}

void ServiceAssembly::ReadConfiguration() {
    ConfigFile::Apply(*settingsStore_,
                      [](std::string_view line) { Velnor::Install::WriteServiceEventLog(line); });
    database_.InitScanLogs();
}

void ServiceAssembly::StartCommunication() {
    AttachRequestDispatcher();
    pipeServer_.RequestHandlers().Add(
        this, [](void* assembly, Kestrin::NamedPipeServer* pipe,
                 const Kestrin::PeerCredentials& peer, const SerializedObject& message,
                 SerializedObject& reply) {
            const std::shared_ptr<const Kestrin::PeerRights> rights = pipe->Rights();
            if (!rights) return;  // never so: a client's rights are made as it is accepted
            const AfterReply afterReply = [pipe](std::function<void()> work) {
                pipe->AfterReply(std::move(work));
            };
            reply = static_cast<ServiceAssembly*>(assembly)->HandleRequest(peer, *rights, message,
                                                                          afterReply);
        });
    pipeServer_.SetLimits(ClientLimits());
    pipeServer_.SetRefusalLog([dispatcher = dispatcher_.get()](uid_t uid, uint64_t bytes,
                                                               std::string_view why) {
        dispatcher->LogRefusal(uid, "message",
                               "A message of uid " + std::to_string(uid) + " refused (" +
                                   std::to_string(bytes) + " bytes more): " + std::string(why));
    });
    pipeServer_.StartPending();
}

void ServiceAssembly::LoadExclusions() { components_->records.LoadExclusions(); }

void ServiceAssembly::LoadSignatures() {
    // A signature update a crash cut short is completed or undone before the engine reads
    // the set.
    updates_->RecoverAtStartup();
    bool loaded = LoadEngine();
    if (!loaded) {
        Velnor::Install::WriteServiceEventLog("Load engine failed");
        // A full update that put a signature set in place is loaded at once.
        if (!engine_->SignatureDatabaseLoaded() && updates_->FullDatabaseUpdate()) {
            loaded = LoadEngine();
        }
    }
    if (loaded) {
        const Velnor::Engine::SignatureFacts facts = engine_->Facts();
        ServiceSystemInfoRequest record;
        record.ProgramVersion = Velnor::Requests::kProgramBuild;
        record.DatabaseVersion = facts.databaseVersion;
        record.DatabaseDate = facts.databaseDate;
        updateInfo_->Store(record);
    }
}

void ServiceAssembly::StartProtection() { protection_->Start(); }

void ServiceAssembly::StartReportsAndDaemons() {
    components_->status.StartReports();
    StartDriverDaemons();
}

void ServiceAssembly::SetHiddenMode() {
    Velnor::Install::ApplyHiddenMode(settingsStore_->Current()->isSilentInstall);
}

void ServiceAssembly::StartUpdates() { updates_->Start(); }

void ServiceAssembly::StartScheduler() {
    if (scheduler_) scheduler_->Start();
}

void ServiceAssembly::ReloadConfiguration() {
    // Rows written beside the service count from here; the file's keys then replace them.
    // Each change reaches its users through the store.
    try {
        settingsStore_->Load();
    } catch (const std::exception& error) {
        Velnor::Install::WriteServiceEventLog(std::string("The settings were not read again: ") +
                                              error.what());
    }
    try {
        ConfigFile::Apply(*settingsStore_, [](std::string_view line) {
            Velnor::Install::WriteServiceEventLog(line);
        });
    } catch (const std::exception& error) {
        Velnor::Install::WriteServiceEventLog(std::string("The configuration was not stored: ") +
                                              error.what());
    }
    // The user database may have changed who is in the group: the rights are made again
    // even when the group's name stayed.
    pipeServer_.RenewRights();
}

void ServiceAssembly::InitRemovableDisks() {
    if (!removableDrives_) return;
    // The whitelist is in place before the first arrival is looked at; without it the
    // control starts all the same.
    try {
        components_->records.LoadRemovableDiskWhiteList();
    } catch (const std::exception&) {
        removableDrives_->Start();
        throw;
    }
    removableDrives_->Start();
}

void ServiceAssembly::StartDriverDaemons() {
    // The drivers are daemons of their own; one that is not there (not yet installed, or
    // it will not start) is logged and the service runs without it. A daemon that ends
    // takes its protection's connection along; once it is back, the protection connects to
    // it at once. Each change is told to the clients and the security center.
    for (DriverDaemon daemon : kDriverDaemons) {
        if (daemon == DriverDaemon::FileFilter && !components_->switches.RealTime()) continue;
        DriverDaemonClient& client = ClientOf(daemons_, daemon);
        client.Watch(
            [daemon, &protection = *protection_, &status = components_->status](bool running) {
                protection.DaemonChanged(daemon, running);
                status.ReportNow();
            });
        if (!client.Start()) {
            Velnor::Install::WriteServiceEventLog(std::string(DriverDaemonName(daemon)) +
                                                  " is not available; going on without it");
        }
    }
}

}  // namespace Velnor::Host
