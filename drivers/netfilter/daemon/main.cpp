// vnetflt [--socket PATH] [--queues N]
// vnetflt --remove-chains
//
// The network filter daemon. Serves the filter device on its root-only socket and diverts
// the packets each client's filter program matches through NFQUEUE. Run by root, through
// its unit or velnor-service-runner, in the network namespace it is to filter.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "netfilter/device_daemon.h"
#include "netfilter/protocol.h"
#include "platform/driver_daemon.h"
#include "platform/event_log.h"

namespace {

constexpr const char* kName = "vnetflt";

constexpr char kUsage[] =
    "Usage: vnetflt [--socket PATH] [--queues N]\n"
    "       vnetflt --remove-chains\n"
    "\n"
    "Serves the network filter device: each client starts a filter program, receives the\n"
    "packets it matches and hands packets back. Packets flow unfiltered while it is away,\n"
    "but for those of a client that reads its queue itself, which judges on.\n"
    "Stop it with SIGTERM or SIGINT; it removes its firewall chains when it ends.\n"
    "\n"
    "  --socket PATH    the device socket (default\n"
    "                   $VELNOR_ROOT/run/velnor/drivers/vnetflt.device)\n"
    "  --queues N       spread each filter's packets over N queues by address (1 to 16,\n"
    "                   default 1)\n"
    "  --remove-chains  only remove the chains a daemon that was killed left in this\n"
    "                   network namespace (but those whose queue its client still reads),\n"
    "                   and exit\n"
    "\n"
    "Exit status: 0 after a stop its starter (runner or systemd) sent, 128 + the signal after\n"
    "one another process sent; 3 when packet queueing is not available; 1 on other\n"
    "failures; 2 for bad arguments.\n";

}  // namespace

int main(int argc, char** argv) {
    netfilter::DaemonOptions options;
    options.log = [](std::string_view line) {
        platform::eventlog::Write(kName, platform::eventlog::Level::Warning, line);
    };
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (option == "--socket" && i + 1 < argc) {
            options.socketPath = argv[++i];
            continue;
        }
        if (option == "--remove-chains" && argc == 2) {
            const int error = netfilter::RemoveLeftChains();
            if (error == 0) return 0;
            std::fprintf(stderr, "vnetflt: the chains cannot be removed: %s\n",
                         std::strerror(error));
            return 1;
        }
        if (option == "--queues" && i + 1 < argc) {
            options.queuesPerFilter = std::atoi(argv[++i]);
            continue;
        }
        std::fprintf(stderr, "vnetflt: unknown or incomplete option %s\n(--help shows the usage)\n", option.c_str());
        return 2;
    }
    // A daemon given a socket of its own (as in the tests) leaves the driver folder alone.
    return platform::drivers::ServeDaemon(
        kName, "the network filter", options.socketPath.empty(), [&](std::string& error, bool& unavailable) {
            return platform::drivers::Serve(netfilter::DeviceDaemon::Create(options, &error, &unavailable));
        });
}
