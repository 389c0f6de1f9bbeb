// A daemon beside the service program, and its systemd unit.
#include "platform/driver_daemon.h"

namespace platform::drivers {

DaemonDescription DaemonBeside(const std::string& folder, const std::string& name,
                               const std::string& displayName) {
    return {name, displayName, folder + "/" + name, {}, folder + "/velnor-service-runner", {}, {}};
}

service::UnitDescription DaemonUnit(const DaemonDescription& daemon) {
    service::UnitDescription unit;
    unit.name = daemon.name;
    unit.displayName = daemon.displayName;
    unit.program = daemon.program;
    unit.after = "VelnorService.service";
    unit.boundTo = "VelnorService.service";
    unit.noRestartStatus = kExitUnavailable;
    unit.restartAfterAnyEnd = true;
    unit.afterEnd = daemon.cleanUp;
    unit.sandbox = daemon.sandbox;
    return unit;
}

}  // namespace platform::drivers
