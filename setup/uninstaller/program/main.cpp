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
    "Run as root. Removes the whole suite: purges the package velnor when dpkg holds it,\n"
    "stops the protection service and its daemons, removes the network filter's firewall\n"
    "chains and the service's units, and deletes the install folder, the data folder and the\n"
    "suite's other folders. No restart is needed.\n"
    "\n"
    "  --password -        read the uninstall password from standard input (one line) and\n"
    "                      have the running service confirm it first; nothing is removed\n"
    "                      when it does not\n"
    "  --fromService true  the service started the uninstaller\n"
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
