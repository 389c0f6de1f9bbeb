#include "velnor/install/daemon_units.h"

#include <unistd.h>

#include <array>

#include "kestrin/format.h"
#include "platform/locations.h"
#include "platform/service_manager.h"
#include "unit_sandboxes.h"

namespace Velnor::Install {

using Velnor::Seams::DriverDaemon;
using Velnor::Seams::DriverDaemonName;
using Velnor::Seams::kDriverDaemons;

namespace {

constexpr std::array<const char*, 3> kDisplayNames{
    "Velnor Network Filter", "Velnor File Filter", "Velnor Process Guard"};

std::string FolderOf(const std::string& program) {
    size_t slash = program.rfind('/');
    return slash == std::string::npos ? std::string(".") : program.substr(0, slash);
}

}  // namespace

bool DaemonPresent(const platform::drivers::DaemonDescription& daemon) {
    return ::access(daemon.program.c_str(), X_OK) == 0;
}

platform::drivers::DaemonDescription DescribeDaemon(const std::string& program,
                                                    DriverDaemon daemon) {
    platform::drivers::DaemonDescription description = platform::drivers::DaemonBeside(
        FolderOf(program), std::string(DriverDaemonName(daemon)),
        kDisplayNames[static_cast<size_t>(daemon)]);
    // The guard protects the installed program by default; a service run from elsewhere
    // names itself.
    const std::string installed = platform::UnderRoot(
        std::string(platform::locations::kInstallFolder) + "/Velnor.Windows.Service");
    if (daemon == DriverDaemon::ProcessGuard && program != installed) {
        description.arguments = {"--program", program};
    }
    // A network filter that was killed left its chains: packets keep flowing past them
    // (they bypass a queue nobody reads), but nothing of a daemon that is gone stays.
    if (daemon == DriverDaemon::NetFilter)
        description.cleanUp = {description.program, "--remove-chains"};
    description.sandbox = DaemonSandbox(daemon);
    return description;
}

bool InstallDaemonUnits(const std::string& program, std::ostream& out) {
    bool ok = true;
    for (DriverDaemon daemon : kDriverDaemons) {
        platform::drivers::DaemonDescription description = DescribeDaemon(program, daemon);
        if (!DaemonPresent(description)) continue;
        int error = platform::service::CreateService(platform::drivers::DaemonUnit(description));
        if (error != 0 && error != platform::service::kErrorServiceExists) {
            out << Kestrin::FormatA("CreateService failed for %s w/err %d\n",
                                    description.name.c_str(), error);
            ok = false;
        }
    }
    return ok;
}

void RemoveDaemonUnits(std::ostream& out) {
    for (DriverDaemon daemon : kDriverDaemons) {
        const std::string name(DriverDaemonName(daemon));
        int error = platform::service::DeleteService(name);
        if (error != 0 && error != platform::service::kErrorServiceDoesNotExist) {
            out << Kestrin::FormatA("DeleteService failed for %s w/err %d\n", name.c_str(), error);
        }
    }
}

}  // namespace Velnor::Install
