// Velnor.Windows.Uninstaller [--password -] [--fromService true]: removes the suite.
#include <signal.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "setup/uninstaller.h"

namespace {

constexpr char kUsage[] =
    "Usage: Velnor.Windows.Uninstaller [--password -] [--fromService true]\n"
    "\n"
    "Run as root. Removes the whole suite: purges the packages velnor-desktop and velnor\n"
    "when dpkg holds them, stops the protection service and its daemons, ends the users'\n"
    "programs of the suite (SIGTERM, SIGKILL after 5 s), removes the network filter's\n"
    "firewall chains and the service's units, and deletes the install folder, the data\n"
    "folder and the suite's other folders. No restart is needed.\n"
    "\n"
    "  --password -        read the uninstall password (the settings password) from\n"
    "                      standard input (one line) and have the running service confirm\n"
    "                      it first; nothing is removed when it does not\n"
    "  --fromService true  the service started the uninstaller\n"
    "  --upgrade           (the package's prerm for an upgrade) stop the service and its\n"
    "                      daemons only\n"
    "\n"
    "Exit status: 0 removed; 1 not root, password not confirmed, or a step failed (named on\n"
    "standard output); 2 bad arguments.\n";

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        std::cout << kUsage;
        return 0;
    }
    ::signal(SIGPIPE, SIG_IGN);
    return Uninstaller::Main(arguments, std::cin, std::cout);
}
