// What on-access protection adds to file opens, end to end: the installed service (through
// its runner, in a network namespace of the bench's own, on the bundled signature set) with
// the file filter it starts watching a memory file system, beside the same work on an
// unwatched memory file system and on one watched by a trivial fanotify responder (a
// process that allows every FAN_OPEN_PERM of a filesystem mark), all in one run, in a
// mount namespace of the bench's own.
//
// Printed per file system: the first open of a never-seen 4 KiB file (median, p90, p99 of
// 3,000, the three taking turns), a repeated open of a known file (median of 20,000), and tar -x of 10,000 small
// files (the median of five runs, each into a fresh folder), and the CPU time the service
// and its filter spent on the first opens and on a tar -x. Each measurement starts once
// the service and its filter are idle. Run as root from a release build:
//
//   sudo build/release/drivers/fsfilter/bench_drivers_fsfilter_onaccess_service_bench
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/installed_root.h"
#include "platform/testing/private_network.h"
#include "platform/testing/spawn.h"
#include "support/private_tmpfs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFirstOpens = 3000;
constexpr size_t kOpensPerTurn = 100;
constexpr int kRepeatOpens = 20000;
constexpr int kTarFiles = 10000;
constexpr int kTarRuns = 5;

const std::string kBin = VELNOR_BIN_DIR;
const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

void WriteFile(const std::string& path, size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char('a' + x % 26);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double At(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

// Opens files [from, from + count) once each, adding each open's time to `times`.
void OpenEach(const std::vector<std::string>& files, size_t from, size_t count,
              std::vector<double>& times) {
    for (size_t i = from; i < std::min(files.size(), from + count); ++i) {
        const auto start = Clock::now();
        ::close(::open(files[i].c_str(), O_RDONLY | O_CLOEXEC));
        times.push_back(Micros(Clock::now() - start));
    }
}

std::vector<double> OpenSame(const std::string& file, int times) {
    ::close(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<double> each;
    each.reserve(size_t(times));
    for (int i = 0; i < times; ++i) {
        const auto start = Clock::now();
        ::close(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        each.push_back(Micros(Clock::now() - start));
    }
    return each;
}

double Seconds(const std::vector<std::string>& argv) {
    const auto start = Clock::now();
    testing_support::SpawnOptions options;
    options.output = "/dev/null";
    const int status = testing_support::Spawn(argv, options).Wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (status != 0) std::printf("  (%s failed: %d)\n", argv[0].c_str(), status);
    return seconds;
}

// The trivial responder: a child that allows every open on the file system of `mount`.
pid_t StartResponder(const std::string& mount) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t child = ::fork();
    if (child != 0) {
        ::close(ready[1]);
        char byte = 0;
        const bool ok = ::read(ready[0], &byte, 1) == 1 && byte == 1;
        ::close(ready[0]);
        return ok ? child : -1;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int group = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    const char byte = group >= 0 && ::fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                                                    FAN_OPEN_PERM, AT_FDCWD, mount.c_str()) == 0;
    [[maybe_unused]] ssize_t rc = ::write(ready[1], &byte, 1);
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(group, buffer, sizeof buffer);
        if (got <= 0) ::_exit(0);
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        ssize_t left = got;
        while (FAN_EVENT_OK(event, left)) {
            if (event->fd >= 0) {
                fanotify_response answer{event->fd, FAN_ALLOW};
                rc = ::write(group, &answer, sizeof answer);
                ::close(event->fd);
            }
            event = FAN_EVENT_NEXT(event, left);
        }
    }
}

// Waits (at most a minute) until the processes have been idle for a fifth of a second:
// work left from one measurement (the close scans of an extraction) does not weigh on the
// next.
void WaitIdle(const std::vector<pid_t>& pids) {
    const auto limit = Clock::now() + std::chrono::minutes(1);
    long before = fsfilter_testing::CpuTicks(pids);
    while (Clock::now() < limit) {
        ::usleep(200000);
        const long now = fsfilter_testing::CpuTicks(pids);
        if (now - before <= 1) return;
        before = now;
    }
}

pid_t ChildOf(pid_t parent) {
    std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    pid_t pid = 0;
    in >> pid;
    return pid;
}

struct Place {
    const char* name;
    std::string mount;
    std::vector<std::string> files;
    std::vector<double> first, repeat, tar;
};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main() {
    if (::geteuid() != 0) {
        std::puts("onaccess service bench: needs root (mounts, fanotify, the service); skipped");
        return 0;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // The namespaces first, while the bench has one thread.
    fsfilter_testing::PrivateTmpfs watched;
    if (!watched.Failure().empty()) {
        std::printf("onaccess service bench: %s; skipped\n", watched.Failure().c_str());
        return 0;
    }
    testing_support::PrivateNetwork network;
    if (!network.Made()) {
        std::printf("onaccess service bench: no network namespace (%s); skipped\n", network.Error().c_str());
        return 0;
    }
    const std::string root = watched.Root();
    ::chmod(root.c_str(), 0755);
    Place none{"none", root + "/none", {}, {}, {}, {}};
    Place responder{"responder", root + "/responder", {}, {}, {}, {}};
    Place service{"service", watched.Mount(), {}, {}, {}, {}};
    for (Place* place : {&none, &responder}) {
        fs::create_directories(place->mount);
        if (::mount("bench-tmpfs", place->mount.c_str(), "tmpfs", 0, "size=512m") != 0) {
            std::printf("onaccess service bench: a tmpfs cannot be mounted; skipped\n");
            return 0;
        }
    }
    ::mount(nullptr, service.mount.c_str(), nullptr, MS_REMOUNT, "size=512m");

    // Files no scan has seen: made before anything watches; and the archive.
    for (Place* place : {&none, &responder, &service}) {
        fs::create_directories(place->mount + "/first");
        for (int i = 0; i < kFirstOpens; ++i) {
            place->files.push_back(place->mount + "/first/f" + std::to_string(i));
            WriteFile(place->files.back(), 4096, uint32_t(i));
        }
        WriteFile(place->mount + "/known", 4096, 7);
    }
    const std::string tree = root + "/tree";
    for (int i = 0; i < kTarFiles; ++i) {
        const std::string folder = tree + "/t/d" + std::to_string(i / 100);
        if (i % 100 == 0) fs::create_directories(folder);
        WriteFile(folder + "/f" + std::to_string(i), 512, uint32_t(i + kFirstOpens));
    }
    const std::string archive = root + "/tree.tar";
    Seconds({"/bin/tar", "-cf", archive, "-C", tree, "t"});
    fs::remove_all(tree);

    // The service, installed under the bench's root with the bundled set, its file filter
    // watching the service's memory file system only; a probe tells when it judges.
    testing_support::SpawnOptions options;
    options.environment = {{"VELNOR_ROOT", root}};
    options.output = "/dev/null";
    if (testing_support::Spawn({kBin + "/Velnor.Windows.Service", "--install"}, options).Wait() != 0) {
        std::puts("onaccess service bench: the service does not install; skipped");
        return 0;
    }
    testing_support::InstallSignatures(root, VELNOR_DEFAULT_SIGNATURES);
    const fs::path key = fs::path(root) / "etc/VELNOR/registry/HKLM/SYSTEM/CurrentControlSet/Services/vfsflt";
    fs::create_directories(key);
    std::ofstream(key / "WatchedMounts") << service.mount << "\n";
    const std::string probe = watched.Write("probe.txt", kEicar);
    const std::string log = root + "/service.log";
    options.environment = {{"VELNOR_ROOT", root}};
    options.unset = {"JOURNAL_STREAM"};
    options.output = log;
    options.network = &network;
    testing_support::Process runner =
        testing_support::Spawn({kBin + "/velnor-service-runner", kBin + "/Velnor.Windows.Service"}, options);
    ::setenv("VELNOR_ROOT", root.c_str(), 1);
    if (!fsfilter_testing::WaitFor([&] { return fsfilter_testing::OpenInChild(probe) == EPERM; },
                                   std::chrono::seconds(120))) {
        std::printf("onaccess service bench: the service did not come to judge opens; skipped\n%s",
                    ReadAll(log).c_str());
        return 0;
    }
    const pid_t responding = StartResponder(responder.mount);
    if (responding < 0) {
        std::puts("onaccess service bench: the responder cannot watch its tmpfs; skipped");
        return 0;
    }

    // The service and its file filter (the runner's child, and the daemon it started).
    std::vector<pid_t> busy{ChildOf(runner.Pid())};
    {
        pid_t daemon = 0;
        std::ifstream(root + "/run/velnor/drivers/vfsflt.ready") >> daemon;
        if (daemon > 0) busy.push_back(daemon);
    }
    // The file systems take turns, a hundred first opens each: a change in the machine's
    // load weighs on all three alike.
    WaitIdle(busy);
    const long firstTicks = fsfilter_testing::CpuTicks(busy);
    for (size_t from = 0; from < size_t(kFirstOpens); from += kOpensPerTurn) {
        for (Place* place : {&none, &responder, &service}) OpenEach(place->files, from, kOpensPerTurn, place->first);
    }
    const long firstSpent = fsfilter_testing::CpuTicks(busy) - firstTicks;
    long tarSpent = 0;
    for (Place* place : {&none, &responder, &service}) {
        WaitIdle(busy);
        place->repeat = OpenSame(place->mount + "/known", kRepeatOpens);
    }
    for (int run = 0; run < kTarRuns; ++run) {
        for (Place* place : {&none, &responder, &service}) {
            const std::string into = place->mount + "/tar" + std::to_string(run);
            fs::create_directories(into);
            WaitIdle(busy);
            const long ticks = fsfilter_testing::CpuTicks(busy);
            place->tar.push_back(Seconds({"/bin/tar", "-xf", archive, "-C", into}));
            if (place == &service) {
                // Its close scans too, once they are done.
                WaitIdle(busy);
                tarSpent += fsfilter_testing::CpuTicks(busy) - ticks;
            }
        }
    }

    std::printf("On-access protection end to end: the service (release build) and its file filter on a\n"
                "tmpfs, beside no protection and a trivial fanotify responder, in one run\n");
    std::printf("load average %s", ReadAll("/proc/loadavg").c_str());
    std::printf("%-34s %10s %10s %10s %12s\n", "", "none", "responder", "service", "service adds");
    const auto row = [&](const char* what, auto value, const char* unit) {
        const double a = value(none), b = value(responder), c = value(service);
        std::printf("%-34s %10.1f %10.1f %10.1f %10.1f %s\n", what, a, b, c, c - a, unit);
    };
    row("first open of 4 KiB, median", [](const Place& p) { return At(p.first, 0.5); }, "us");
    row("first open of 4 KiB, p90", [](const Place& p) { return At(p.first, 0.9); }, "us");
    row("first open of 4 KiB, p99", [](const Place& p) { return At(p.first, 0.99); }, "us");
    row("repeat open, median", [](const Place& p) { return At(p.repeat, 0.5); }, "us");
    row("tar -x of 10,000 files, median", [](const Place& p) { return At(p.tar, 0.5) * 1000; }, "ms");
    std::printf("tar -x: service / responder %.2f, responder / none %.2f\n",
                At(service.tar, 0.5) / At(responder.tar, 0.5), At(responder.tar, 0.5) / At(none.tar, 0.5));
    const double tick = 1000.0 / double(::sysconf(_SC_CLK_TCK));
    std::printf("CPU time of the service and its filter: %.0f ms over the %d first opens it judged "
                "(%.1f us each), %.0f ms a tar -x with its close scans\n",
                double(firstSpent) * tick, kFirstOpens, double(firstSpent) * tick * 1000 / kFirstOpens,
                double(tarSpent) * tick / kTarRuns);

    ::kill(responding, SIGKILL);
    ::waitpid(responding, nullptr, 0);
    ::kill(runner.Pid(), SIGTERM);
    runner.Wait(std::chrono::seconds(60));
    network.EndLeftovers(std::chrono::seconds(10));
    for (Place* place : {&none, &responder}) ::umount2(place->mount.c_str(), MNT_DETACH);
    return 0;
}
