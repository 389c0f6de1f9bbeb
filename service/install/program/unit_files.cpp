// velnor-unit-files FOLDER PROGRAM [DAEMON...]: writes the systemd units the package ships,
// for the service program installed at PROGRAM and the driver daemons named beside it, into
// FOLDER (one NAME.service each). A build tool: the package's units are the ones a hand
// installation writes, made by the same code, and name the manual page the package ships.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "platform/service_manager.h"
#include "velnor/install/install.h"
#include "velnor/install/daemon_units.h"

using Velnor::Seams::DriverDaemon;
using Velnor::Seams::DriverDaemonName;
using Velnor::Seams::kDriverDaemons;

namespace {

constexpr char kDocumentation[] = "man:velnor(8)";

bool Write(const std::string& folder, platform::service::UnitDescription unit) {
    unit.documentation = kDocumentation;
    const std::string path = folder + "/" + unit.name + ".service";
    std::ofstream file(path, std::ios::trunc);
    file << platform::service::UnitText(unit);
    file.close();
    if (!file) std::cerr << "velnor-unit-files: cannot write " << path << "\n";
    return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "Usage: velnor-unit-files FOLDER PROGRAM [DAEMON...]\n";
        return 2;
    }
    // The units name the installed paths; a test root's prefix has no place in them.
    ::unsetenv("VELNOR_ROOT");
    const std::string folder = argv[1];
    const std::string program = argv[2];
    if (!Write(folder, Velnor::Install::ServiceUnit(program))) return 1;
    for (int i = 3; i < argc; ++i) {
        bool known = false;
        for (DriverDaemon daemon : kDriverDaemons) {
            if (DriverDaemonName(daemon) != std::string_view(argv[i])) continue;
            known = true;
            if (!Write(folder, platform::drivers::DaemonUnit(
                                   Velnor::Install::DescribeDaemon(program, daemon))))
                return 1;
        }
        if (!known) {
            std::cerr << "velnor-unit-files: no driver daemon is named " << argv[i] << "\n";
            return 2;
        }
    }
    return 0;
}
