// vfsflt [--mount PATH]... [--scan-timeout MS]
//
// The file filter daemon. Owns the fanotify groups that hold the opens of files on the
// watched file systems, which the service's real-time client reads and judges.
// Run by root, through its unit or velnor-service-runner.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fsfilter/file_filter_daemon.h"
#include "fsprotocol/protocol.h"
#include "platform/driver_daemon.h"
#include "platform/event_log.h"

namespace {

constexpr const char* kName = "vfsflt";

constexpr char kUsage[] =
    "Usage: vfsflt [--mount PATH]... [--scan-timeout MS]\n"
    "\n"
    "Serves the file filter's ports: each open of a file on a watched file system waits for\n"
    "the real-time client's verdict, and an infected file's open fails. Files open unscanned\n"
    "while no client reads them or after it left or stopped answering (the log counts them),\n"
    "and when the filter ends.\n"
    "Stop it with SIGTERM or SIGINT.\n"
    "\n"
    "  --mount PATH        watch the file system PATH lies on and those mounted below it,\n"
    "                      in every mount namespace (repeatable); by default the setting\n"
    "                      \"WatchedMounts\", else every local file system\n"
    "  --scan-timeout MS   how long an open waits for the client (default the setting\n"
    "                      \"LocalScanTimeout\", else 30000)\n"
    "\n"
    "Exit status: 0 after a stop its starter (runner or systemd) sent, 128 + the signal after\n"
    "one another process sent; 3 when fanotify permission events are not available; 1 on\n"
    "other failures; 2 for bad arguments.\n";

}  // namespace

int main(int argc, char** argv) {
    fsfilter::DaemonOptions options = fsfilter::ReadSettings();
    options.log = [](std::string_view line) {
        platform::eventlog::Write(kName, platform::eventlog::Level::Warning, line);
    };
    bool mountsGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (option == "--mount" && i + 1 < argc && argv[i + 1][0] == '/') {
            if (!mountsGiven) options.mounts = std::vector<std::string>{};
            mountsGiven = true;
            options.mounts->push_back(argv[++i]);
            continue;
        }
        if (option == "--scan-timeout" && i + 1 < argc) {
            char* end = nullptr;
            long ms = std::strtol(argv[++i], &end, 10);
            if (*end == '\0' && ms > 0 && ms <= 3600000) {
                options.scanTimeout = std::chrono::milliseconds(ms);
                continue;
            }
        }
        std::fprintf(stderr, "vfsflt: unknown or incomplete option %s\n(--help shows the usage)\n", option.c_str());
        return 2;
    }
    return platform::drivers::ServeDaemon(
        kName, "the file filter", true, [&](std::string& error, bool& unavailable) {
            return platform::drivers::Serve(fsfilter::FileFilterDaemon::Create(options, &error, &unavailable));
        });
}
