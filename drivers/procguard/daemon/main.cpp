// vprocguard [--check] [--program PATH] [--lsm-list PATH]
//
// The process guard daemon. Keeps every other process from ending the protection service
// while it runs; the protection ends with this process. Offers the reports of programs
// started from files the file filter could not have judged on its report port. Run by
// root, through its unit or velnor-service-runner.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/driver_daemon.h"
#include "platform/event_log.h"
#include "platform/locations.h"
#include "process_guard.h"
#include "report_port.h"

namespace {

constexpr const char* kName = "vprocguard";
constexpr const char* kUnavailable = "process protection is not available";

constexpr char kUsage[] =
    "Usage: vprocguard [--check] [--program PATH] [--lsm-list PATH]\n"
    "\n"
    "Keeps every other process from signalling or tracing the protection service while it\n"
    "runs (BPF-LSM), and reports programs started where the file filter does not see to the\n"
    "service. Stop it with SIGTERM or SIGINT; the protection ends with it.\n"
    "\n"
    "  --check          only find out whether protection works here, then exit\n"
    "  --program PATH   the service program to protect\n"
    "                   (default $VELNOR_ROOT/opt/VELNOR/Granite/Velnor.Windows.Service)\n"
    "  --lsm-list PATH  the kernel's active security-module list to consult\n"
    "                   (default /sys/kernel/security/lsm)\n"
    "\n"
    "Exit status: 0 after a stop its starter (runner or systemd) sent, 128 + the signal after\n"
    "one another process sent; 3 when process protection is not available; 1 on other\n"
    "failures; 2 for bad arguments.\n";

void Log(platform::eventlog::Level level, const std::string& text) {
    platform::eventlog::Write(kName, level, text);
}

// Under a test root only the programs of this daemon's own network namespace (the test's
// service's) are reported: a test's service never judges the machine's programs.
uint32_t ReportedNetworkNamespace() {
    if (platform::RootPrefix().empty()) return 0;
    struct stat own {};
    return ::stat("/proc/self/ns/net", &own) == 0 ? uint32_t(own.st_ino) : 0;
}

// Serves until a stop request (true) or a failure (false): the report ring, the port's
// listener and its client.
bool Serve(int stopFd, procguard::ProcessGuard& guard, procguard::ReportPort& port) {
    const auto offer = [&port](const procguard::ExecReport& report) { port.Offer(report); };
    for (;;) {
        pollfd fds[4] = {{stopFd, POLLIN, 0},
                         {guard.ReportsFd(), POLLIN, 0},
                         {port.ListenerFd(), POLLIN, 0},
                         {port.ClientFd(), POLLIN, 0}};
        if (::poll(fds, port.ClientFd() >= 0 ? 4 : 3, -1) < 0) {
            if (errno == EINTR) continue;
            Log(platform::eventlog::Level::Error,
                std::string("the guard cannot wait: ") + std::strerror(errno));
            return false;
        }
        if (fds[0].revents != 0) return true;
        if (fds[3].revents != 0) port.OnClient();
        if (fds[2].revents != 0) port.Accept();
        if (fds[1].revents != 0) {
            guard.TakeReports(offer);
            port.KernelDropped(guard.ReportsDropped());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string program = platform::UnderRoot(std::string(platform::locations::kInstallFolder) +
                                              "/Velnor.Windows.Service");
    std::string lsmList = procguard::kKernelLsmList;
    bool checkOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (option == "--check") {
            checkOnly = true;
            continue;
        }
        if ((option == "--program" || option == "--lsm-list") && i + 1 < argc) {
            (option == "--program" ? program : lsmList) = argv[++i];
            continue;
        }
        std::fprintf(stderr, "vprocguard: unknown or incomplete option %s\n(--help shows the usage)\n",
                     option.c_str());
        return 2;
    }

    // Stop requests arrive through a descriptor, read once protection is on; the process that
    // started the guard (its runner, or systemd) is the one whose stop is asked for.
    const pid_t starter = ::getppid();
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    int stopFd = signalfd(-1, &stops, SFD_CLOEXEC);
    if (stopFd < 0) {
        Log(platform::eventlog::Level::Error, std::string("stop requests cannot be received: ") +
                                                  std::strerror(errno));
        return 1;
    }

    if (std::string why = procguard::BpfLsmMissing(lsmList); !why.empty()) {
        Log(platform::eventlog::Level::Error, std::string(kUnavailable) + ": " + why);
        return platform::drivers::kExitUnavailable;
    }
    std::string error;
    auto guard = procguard::ProcessGuard::Start(program, ReportedNetworkNamespace(), &error);
    if (!guard || !guard->SelfTest(&error)) {
        Log(platform::eventlog::Level::Error, std::string(kUnavailable) + ": " + error);
        return platform::drivers::kExitUnavailable;
    }
    if (checkOnly) {
        std::printf("process protection is available\n");
        return 0;
    }
    procguard::ReportPort port;
    if (int rc = platform::drivers::EnsureDriverFolder(); rc != 0) {
        Log(platform::eventlog::Level::Error,
            std::string("the driver folder cannot be made: ") + std::strerror(rc));
        return 1;
    }
    if (port.Listen(&error) != 0) {
        Log(platform::eventlog::Level::Error, error);
        return 1;
    }
    if (int rc = platform::drivers::WriteReady(kName); rc != 0) {
        Log(platform::eventlog::Level::Error,
            std::string("the readiness file cannot be written: ") + std::strerror(rc));
        return 1;
    }
    Log(platform::eventlog::Level::Information,
        "process protection is on for " + program + " (" + std::to_string(guard->Adopted()) +
            " running instance(s) adopted)");

    const bool stopped = Serve(stopFd, *guard, port);
    platform::drivers::RemoveReady(kName);
    guard.reset();
    if (!stopped) return 1;
    Log(platform::eventlog::Level::Information, "process protection stopped");
    signalfd_siginfo info{};
    while (::read(stopFd, &info, sizeof info) < 0 && errno == EINTR) {
    }
    if (static_cast<pid_t>(info.ssi_pid) != starter)
        return platform::drivers::StopStatus(kName, "process protection",
                                             static_cast<int>(info.ssi_signo),
                                             static_cast<pid_t>(info.ssi_pid));
    return 0;
}
