// Velnor.Service.Installer: installs and starts the protection service when it is missing,
// and restarts it with --restart. Takes no other argument but --help.
#include <signal.h>

#include <cstring>
#include <iostream>

#include "setup/service_installer.h"

namespace {

constexpr char kUsage[] =
    "Usage: Velnor.Service.Installer [--restart]\n"
    "\n"
    "Run as root. When the protection service is not installed yet (no unit VelnorService,\n"
    "or no service database), runs the install folder's Velnor.Windows.Service --install;\n"
    "copies the bundled signature set into the data folder when it holds none; and starts\n"
    "the service unless it runs: through systemd where it runs the machine, else with\n"
    "velnor-service-runner (restarted when it fails, its log in\n"
    "/var/log/velnor/VelnorService.log), whose process id goes to\n"
    "/run/velnor/VelnorService.runner.pid.\n"
    "\n"
    "  --restart   stop the service and its daemons first when they run (the package's\n"
    "              postinst after an upgrade: the new files are in place), so that it\n"
    "              starts again from them; the users' programs keep running and reconnect\n"
    "\n"
    "Exit status: 0 the service is in place and runs; 1 a step failed (named on standard\n"
    "output); 2 bad arguments.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << kUsage;
        return 0;
    }
    const bool restart = argc == 2 && std::strcmp(argv[1], "--restart") == 0;
    if (argc > (restart ? 2 : 1)) {
        std::cerr << "Velnor.Service.Installer takes no argument but --restart (--help shows the usage)\n";
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    return ServiceInstaller::Main(std::cout, restart);
}
