// Velnor.Service.Installer: installs and starts the protection service when it is missing.
// Takes no arguments but --help.
#include <signal.h>

#include <cstring>
#include <iostream>

#include "setup/service_installer.h"

namespace {

constexpr char kUsage[] =
    "Usage: Velnor.Service.Installer\n"
    "\n"
    "Run as root. When the protection service (unit VelnorService) is missing, runs the\n"
    "install folder's Velnor.Windows.Service --install, copies the bundled signature set\n"
    "into the data folder when it holds none, and starts the service: through systemd where\n"
    "it runs the machine, else with velnor-service-runner, whose process id goes to\n"
    "/run/velnor/VelnorService.runner.pid. When the service exists it does nothing.\n"
    "\n"
    "Exit status: 0 the service is in place; 1 a step failed (named on standard output);\n"
    "2 bad arguments.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << kUsage;
        return 0;
    }
    if (argc > 1) {
        std::cerr << "Velnor.Service.Installer takes no arguments (--help shows the usage)\n";
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    return ServiceInstaller::Main(std::cout);
}
