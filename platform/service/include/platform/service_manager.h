// The service manager. On Linux it is systemd: a service is a unit file. The package ships
// its units in $VELNOR_ROOT/usr/lib/systemd/system and its scripts enable them; a copy
// installed by hand has its units written to $VELNOR_ROOT/etc/systemd/system and enabled
// with systemctl when systemd runs this system (and only for the real root, never for a
// test tree under VELNOR_ROOT). Where systemd does not run, velnor-service-runner starts
// the program in service mode and stops it; either way the program learns from its
// environment that a manager started it.
//
// Results are 0 or a Win32-style error code (the service's conventions); nothing throws.
// Safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace platform::service {

inline constexpr int kErrorServiceDoesNotExist = 1060;
inline constexpr int kErrorFailedServiceControllerConnect = 1063;
inline constexpr int kErrorServiceExists = 1073;

// Set by the runner for the program it starts: the runner's process id.
inline constexpr const char* kRunnerVariable = "VELNOR_SERVICE_RUNNER";

struct UnitDescription {
    std::string name;         // "VelnorService"
    std::string displayName;  // "Velnor Security Service"
    std::string program;      // absolute path, started without arguments
    std::string after;        // a further unit this one starts after and stops before
    int noRestartStatus = 0;  // an exit status that means "do not restart" (0: none)
    // Restarted after any end but the manager's own stop (Restart=always), not after a
    // failure alone: a signal systemd counts as a clean end (SIGHUP, SIGTERM) sent by
    // someone else does not leave it off.
    bool restartAfterAnyEnd = false;
    int descriptorLimit = 0;  // LimitNOFILE (0: the manager's default)
    bool reloadOnHangup = false;  // `systemctl reload` sends SIGHUP to the program
    // A command run after the program ended, however it ended (ExecStopPost): it takes away
    // what a program that was killed left behind. Empty: none.
    std::vector<std::string> afterEnd;
    std::string documentation;    // Documentation= URIs ("man:velnor(8)"); empty: none
    // The unit this one follows (BindsTo=): started by it, never at boot by itself, and
    // stopped whenever it stops or fails. Empty: a unit of its own, started at boot.
    std::string boundTo;
    // The unit's sandbox: "Option=value" lines of its [Service] section, and "# ..." lines
    // saying why an option is left out, in order.
    std::vector<std::string> sandbox;
};

// The pause before a program that failed is started again: one second, doubled after each
// failure up to a minute, and back to one second once a run has lasted a minute. The same
// for the runner's --restart and for the driver daemons' supervisor, so that a program that
// keeps failing costs little and one that failed once is back at once.
class RestartBackoff {
  public:
    using Duration = std::chrono::steady_clock::duration;
    static constexpr Duration kFirst = std::chrono::seconds(1);
    static constexpr Duration kLongest = std::chrono::seconds(60);
    static constexpr Duration kStableRun = std::chrono::seconds(60);

    explicit RestartBackoff(Duration first = kFirst, Duration longest = kLongest,
                            Duration stableRun = kStableRun)
        : first_(first), longest_(longest), stableRun_(stableRun), next_(first) {}
    // The pause before the next start of a program whose last run lasted `run`.
    Duration After(Duration run);

  private:
    Duration first_, longest_, stableRun_, next_;
};

// True when systemd or the runner started this process (systemd sets INVOCATION_ID).
bool StartedByManager();
// The runner that started this process, where one did: a process descriptor of it,
// readable once the runner has ended (killed outright: nothing will stop this program then,
// so it stops itself rather than outlive its runner). Empty where no runner started this
// process (systemd, a shell); `gone` is set when the runner has ended already.
UniqueFd RunnerProcess(bool& gone);
// True when systemd manages this system and the suite is installed at the real root.
bool SystemdManages();

// The unit a hand installation writes.
std::string UnitPath(const std::string& name);
// The unit the package ships.
std::string PackagedUnitPath(const std::string& name);
// True when the package's unit or one written by hand is there (a unit masked by a link to
// /dev/null is none).
bool UnitExists(const std::string& name);
// The unit: automatic start at boot (or with the unit it is bound to), restart on failure,
// its sandbox, the root prefix passed on.
std::string UnitText(const UnitDescription& unit);

// Writes the unit (0644) and enables it (a bound unit needs no enabling) when systemd
// manages the system. kErrorServiceExists
// when a unit written by hand exists already (nothing is changed then); 0 without writing
// when the package ships the unit (its scripts enable it); an errno value when it cannot be
// written.
int CreateService(const UnitDescription& unit);
// Disables the unit and deletes one written by hand (the package's is dpkg's to delete).
// kErrorServiceDoesNotExist when there is none. A running service keeps running: only its
// registration goes.
int DeleteService(const std::string& name);

}  // namespace platform::service
