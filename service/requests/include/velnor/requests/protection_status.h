// What the service tells of itself and of a file: whether each protection judges anything
// right now, the system-information reply built on that, a file's signature as the engine
// verifies it (request 78), and the reports to the security center.
//
// A protection is reported on only while it works: computer protection while its switch
// is on, the engine is loaded, the file filter runs and real-time protection is its
// client; web protection while the web and computer switches are on, the engine is
// loaded, the network filter runs and the packet thread judges; mail protection while its
// switch is on and sender verdicts come from a loaded engine. The security center is told
// the same computer-protection state: at start, at an interval, as soon as the state
// changes, and when asked to. The clients are told the three states through the announcer
// at each round of the reports and whenever Announce is called. A round comes at the
// interval and whenever ReportNow says that something the states are made of changed: each
// source tells (the switches, the engine's reloads, the daemons' ends and returns, the
// protections' readiness), so nothing is compared in between.
//
// Threads: any member from any thread. The reports run on a thread of their own from
// StartReports until Stop (or the destructor).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "velnor/requests/protection_announcer.h"
#include "velnor/requests/protection_switches.h"
#include "velnor/requests/request_call.h"
#include "velnor/requests/settings_component.h"
#include "velnor/database/service_database.h"
#include "platform/identity/device_identity.h"
#include "velnor/engine/engine_host.h"
#include "velnor/install/security_center.h"
#include "velnor/seams/driver_daemons.h"
#include "velnor/seams/protection_operations.h"

namespace Velnor::Requests {

// The program build number the service reports.
inline constexpr int32_t kProgramBuild = 535;

class ProtectionStatus {
  public:
    // What the states are made of; each outlives the component.
    struct Sources {
        Velnor::Database::ServiceDatabase& database;
        Velnor::Engine::EngineHost& engine;
        const Velnor::Seams::DriverDaemonClients& daemons;
        Velnor::Seams::ProtectionOperations& protection;
        ProtectionSwitches& switches;
        SettingsComponent& settings;
        ProtectionAnnouncer& announcer;
    };
    struct Reporting {
        Velnor::Install::SecurityCenter center;
        std::chrono::milliseconds interval{std::chrono::minutes(5)};
        // The interval from the first report the centre answers "busy" on.
        std::chrono::milliseconds intervalWhenPending{std::chrono::minutes(1)};
    };

    ProtectionStatus(Sources sources, Reporting reporting);
    ~ProtectionStatus();
    ProtectionStatus(const ProtectionStatus&) = delete;
    ProtectionStatus& operator=(const ProtectionStatus&) = delete;

    bool ComputerProtectionOn() const;
    bool WebProtectionOn() const;
    bool MailProtectionOn() const;
    // The three together, as the clients are told them.
    ProtectionAnnouncer::State Truth() const;
    // Tells the clients what protects now, on the caller's thread.
    void Announce();

    // What start-up learns of the machine and of the real-time scan log.
    void SetStartUpFacts(platform::identity::DeviceIdentity identity, int64_t realTimeScanStart);
    platform::identity::DeviceIdentity Identity() const;
    ServiceSystemInfoResponse SystemInfo() const;

    // Starts the reports (once).
    void StartReports();
    // The reports' next round comes at once.
    void ReportNow();
    // Ends the reports; waits for one under way.
    void Stop();

    // ---- Requests ----------------------------------------------------------------------
    SerializedObject GetSystemInfo(const RequestCall&);
    // Read with the asker's own file rights: a file the asker may not read, a link or no
    // regular file answers "not signed" without being read.
    SerializedObject GetDigitalSignature(const RequestCall&, const ServiceDigitalSignatureRequest&);

  private:
    bool EngineLoaded() const { return sources_.engine.SignatureDatabaseLoaded(); }
    bool DaemonRuns(Velnor::Seams::DriverDaemon daemon) const {
        return Velnor::Seams::ClientOf(sources_.daemons, daemon).IsRunning();
    }
    // Whether the signatures count as current: a silent installation, or automatic updates.
    bool SignaturesCurrent();
    void ReportLoop();

    Sources sources_;
    Reporting reporting_;

    mutable std::mutex factsLock_;
    platform::identity::DeviceIdentity identity_;
    int64_t realTimeScanStart_ = 0;

    std::mutex reportsLock_;  // the three below
    std::condition_variable reportsWake_;
    bool stopping_ = false;
    bool nudged_ = false;
    std::thread reports_;
};

}  // namespace Velnor::Requests
