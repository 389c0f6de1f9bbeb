// vnetflt [--socket PATH] [--queues N]
//
// The network filter daemon. Serves the filter device on its root-only socket and diverts
// the packets each client's filter program matches through NFQUEUE. Run by root, through
// its unit or velnor-service-runner, in the network namespace it is to filter.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netfilter/device_daemon.h"
#include "netfilter/protocol.h"
#include "platform/driver_daemon.h"
#include "platform/event_log.h"

namespace {

constexpr const char* kName = "vnetflt";

constexpr char kUsage[] =
    "Usage: vnetflt [--socket PATH] [--queues N]\n"
    "\n"
    "Serves the network filter device: each client starts a filter program, receives the\n"
    "packets it matches and hands packets back. Packets flow unfiltered while it is away.\n"
    "Stop it with SIGTERM or SIGINT; it removes its firewall chains when it ends.\n"
    "\n"
    "  --socket PATH  the device socket (default $VELNOR_ROOT/run/velnor/drivers/vnetflt.device)\n"
    "  --queues N     spread each filter's packets over N queues by CPU (1 to 16, default 1)\n"
    "\n"
    "Exit status: 0 after a stop; 3 when packet queueing is not available; 1 on other\n"
    "failures; 2 for bad arguments.\n";

netfilter::DeviceDaemon* running = nullptr;

void OnStop(int) {
    if (running) running->Stop();
}

void Log(platform::eventlog::Level level, const std::string& text) {
    platform::eventlog::Write(kName, level, text);
}

}  // namespace

int main(int argc, char** argv) {
    netfilter::DaemonOptions options;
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
        if (option == "--queues" && i + 1 < argc) {
            options.queuesPerFilter = std::atoi(argv[++i]);
            continue;
        }
        std::fprintf(stderr, "vnetflt: unknown or incomplete option %s\n(--help shows the usage)\n", option.c_str());
        return 2;
    }
    if (options.socketPath.empty()) {
        if (int rc = platform::drivers::EnsureDriverFolder(); rc != 0) {
            Log(platform::eventlog::Level::Error, std::string("the driver folder cannot be made: ") + std::strerror(rc));
            return 1;
        }
    }
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string error;
    bool unavailable = false;
    auto daemon = netfilter::DeviceDaemon::Create(options, &error, &unavailable);
    if (!daemon) {
        Log(platform::eventlog::Level::Error, "the network filter is not available: " + error);
        return unavailable ? platform::drivers::kExitUnavailable : 1;
    }
    running = daemon.get();
    if (int rc = platform::drivers::WriteReady(kName); rc != 0) {
        Log(platform::eventlog::Level::Error, std::string("the readiness file cannot be written: ") + std::strerror(rc));
        return 1;
    }
    Log(platform::eventlog::Level::Information, "the network filter is ready");
    int rc = daemon->Run();
    running = nullptr;
    daemon.reset();
    platform::drivers::RemoveReady(kName);
    Log(platform::eventlog::Level::Information, "the network filter stopped");
    return rc == 0 ? 0 : 1;
}
