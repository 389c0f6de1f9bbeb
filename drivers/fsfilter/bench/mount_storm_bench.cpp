// What the installed service and its daemons cost while nothing happens, and what an
// ordinary user's storm of mounts costs the file filter and everyone else's opens, in one
// run: the service through its runner, in a network namespace of the bench's own, on the
// bundled signature set, its file filter watching a memory file system of the bench's own
// mount namespace (it follows every mount namespace of the machine all the same).
//
// Printed:
// - idle: the processor time of the runner, the service and each daemon over a minute
//   (schedstat), as a share of one core, and how often each was woken;
// - a storm: as uid 65534 with a user and mount namespace of its own (unshare -Urm), 1,000,
//   2,000 and 4,000 tmpfs mounts made one by one (2 ms apart) under the watched folder,
//   while uid 1000 writes a file there and opens it again, again and again: those opens'
//   median, p99 and longest, the file filter's processor time (and its mount work thread's, where it has
//   one) per mount, and how long until the storm's last mount was judged; quiet, then under
//   a load of twice the cores.
//
// Run as root from a release build (PROGRAMS: another folder of the service's programs, to
// measure another build beside this one; SECONDS: the idle minute's length):
//
//   sudo build/release/drivers/fsfilter/bench_drivers_fsfilter_mount_storm_bench [PROGRAMS] [SECONDS]
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/installed_root.h"
#include "platform/testing/private_network.h"
#include "platform/testing/spawn.h"
#include "support/mount_storm.h"
#include "support/private_tmpfs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string kBin = VELNOR_BIN_DIR;
const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

std::string Comm(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// A process and every process below it.
std::vector<pid_t> Tree(pid_t root) {
    std::vector<pid_t> all{root};
    for (size_t i = 0; i < all.size(); ++i) {
        std::error_code error;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(all[i]) + "/task", error)) {
            std::ifstream in(task.path() / "children");
            for (pid_t child = 0; in >> child;) all.push_back(child);
        }
    }
    return all;
}

// The times a process's threads were put on a processor (schedstat's third field).
double Runs(pid_t pid) {
    double total = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "schedstat");
        double ns = 0, wait = 0, runs = 0;
        if (in >> ns >> wait >> runs) total += runs;
    }
    return total;
}

pid_t ReadyPid(const std::string& root, const std::string& daemon) {
    pid_t pid = 0;
    std::ifstream(root + "/run/velnor/drivers/" + daemon + ".ready") >> pid;
    return pid;
}

void Idle(pid_t runner, int seconds) {
    // Settled first: what starting left to do is not idling.
    std::this_thread::sleep_for(10s);
    const std::vector<pid_t> pids = Tree(runner);
    std::map<pid_t, std::pair<double, double>> before;
    for (pid_t pid : pids) before[pid] = {fsfilter_testing::CpuNanoseconds(pid), Runs(pid)};
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::printf("\nidle, %d s: processor time and wake-ups of the service's processes\n", seconds);
    std::printf("%-28s %8s %12s %14s %12s\n", "process", "pid", "CPU, ms", "of a core, %", "wake-ups/s");
    double total = 0;
    for (pid_t pid : pids) {
        const double cpu = fsfilter_testing::CpuNanoseconds(pid) - before[pid].first;
        const double runs = Runs(pid) - before[pid].second;
        total += cpu;
        std::printf("%-28s %8d %12.2f %14.4f %12.2f\n", Comm(pid).c_str(), pid, cpu / 1e6, cpu / 1e7 / seconds,
                    runs / seconds);
    }
    std::printf("%-28s %8s %12.2f %14.4f\n", "together", "", total / 1e6, total / 1e7 / seconds);
}

// Processes that keep every core busy.
std::vector<pid_t> Load(int processes) {
    std::vector<pid_t> pids;
    for (int i = 0; i < processes; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            volatile uint64_t x = 0;
            for (;;) x = x + 1;
        }
        pids.push_back(child);
    }
    return pids;
}

void Storms(const std::string& mount, pid_t filter, const char* how) {
    std::printf("\nstorms of mounts, %s: uid 65534 mounts in a namespace of its own, uid 1000 writes and reopens a file\n",
                how);
    std::printf("%8s %8s %10s %10s %10s %16s %14s %16s %12s\n", "mounts", "opens", "p50, us", "p99, us", "max, us",
                "vfsflt CPU, ms", "mount work", "per mount, us", "judged, s");
    for (const int count : {1000, 2000, 4000}) {
        const std::string point = mount + "/storm-" + std::string(how).substr(0, 5) + std::to_string(count);
        fs::create_directories(point);
        fsfilter_testing::Reopener reopener;
        if (!reopener.Start(mount + "/reopened.txt", 1000)) {
            std::puts("the reopener does not start");
            return;
        }
        // The reopens run a while first; the daemon is done with what came before.
        std::this_thread::sleep_for(500ms);
        fsfilter_testing::WaitQuiet(filter, "vfsflt-mounts", 300ms, 20s);
        const double cpu = fsfilter_testing::CpuNanoseconds(filter);
        const double work = fsfilter_testing::CpuNanoseconds(filter, "vfsflt-mounts");
        const auto start = Clock::now();
        fsfilter_testing::MountStorm storm;
        std::string error;
        if (!storm.Start(point, count, kEicar, &error) || !storm.WaitMade(60s, &error)) {
            std::printf("the storm does not run: %s\n", error.c_str());
            return;
        }
        const bool judged = storm.WaitJudged(180s);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double spent = fsfilter_testing::CpuNanoseconds(filter) - cpu;
        const double worked = fsfilter_testing::CpuNanoseconds(filter, "vfsflt-mounts") - work;
        const std::vector<double> opens = reopener.Stop();
        storm.End();
        // The whole daemon's time per mount (a build without the mount work's thread does it
        // all on one), beside that thread's own.
        std::printf("%8d %8zu %10.0f %10.0f %10.0f %16.1f %14s %16.1f %12s\n", count, opens.size(),
                    fsfilter_testing::Percentile(opens, 0.5), fsfilter_testing::Percentile(opens, 0.99),
                    fsfilter_testing::Percentile(opens, 1.0), spent / 1e6,
                    worked > 0 ? (std::to_string(int(worked / 1e6)) + " ms").c_str() : "-", spent / 1e3 / count,
                    judged ? std::to_string(seconds).substr(0, 6).c_str() : "never");
        // The namespace's end is the daemon's work too, before the next storm.
        fsfilter_testing::WaitQuiet(filter, {}, 500ms, judged ? 20s : 60s);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) kBin = argv[1];
    const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 60;
    if (::geteuid() != 0) {
        std::puts("mount storm bench: needs root (namespaces, fanotify, the service); skipped");
        return 0;
    }
    ::signal(SIGPIPE, SIG_IGN);
    fsfilter_testing::PrivateTmpfs watched;
    if (!watched.Failure().empty()) {
        std::printf("mount storm bench: %s; skipped\n", watched.Failure().c_str());
        return 0;
    }
    testing_support::PrivateNetwork network;
    if (!network.Made()) {
        std::printf("mount storm bench: no network namespace (%s); skipped\n", network.Error().c_str());
        return 0;
    }
    const std::string root = watched.Root();
    ::chmod(root.c_str(), 0755);

    testing_support::SpawnOptions options;
    options.environment = {{"VELNOR_ROOT", root}};
    options.output = "/dev/null";
    if (testing_support::Spawn({kBin + "/Velnor.Windows.Service", "--install"}, options).Wait() != 0) {
        std::puts("mount storm bench: the service does not install; skipped");
        return 0;
    }
    testing_support::InstallSignatures(root, VELNOR_DEFAULT_SIGNATURES);
    const fs::path key = fs::path(root) / "etc/VELNOR/registry/HKLM/SYSTEM/CurrentControlSet/Services/vfsflt";
    fs::create_directories(key);
    std::ofstream(key / "WatchedMounts") << watched.Mount() << "\n";
    const std::string probe = watched.Write("probe.txt", kEicar);
    options.unset = {"JOURNAL_STREAM"};
    options.output = root + "/service.log";
    options.network = &network;
    testing_support::Process runner =
        testing_support::Spawn({kBin + "/velnor-service-runner", kBin + "/Velnor.Windows.Service"}, options);
    ::setenv("VELNOR_ROOT", root.c_str(), 1);
    if (!fsfilter_testing::WaitFor([&] { return fsfilter_testing::OpenInChild(probe) == EPERM; }, 120s)) {
        std::puts("mount storm bench: the service did not come to judge opens; skipped");
        return 0;
    }
    for (const char* daemon : {"vnetflt", "vprocguard"}) {
        fsfilter_testing::WaitFor([&] { return ReadyPid(root, daemon) > 0; }, 10s);
    }
    const pid_t filter = ReadyPid(root, "vfsflt");
    std::printf("The service (%s) and its daemons: idle, then beside storms of mounts\n", kBin.c_str());
    std::printf("cores %u, load average %s", std::thread::hardware_concurrency(),
                [] {
                    std::ifstream in("/proc/loadavg");
                    std::string line;
                    std::getline(in, line);
                    return line + "\n";
                }()
                    .c_str());
    Idle(runner.Pid(), idleSeconds);
    Storms(watched.Mount(), filter, "quiet");
    const std::vector<pid_t> load = Load(2 * int(std::thread::hardware_concurrency()));
    Storms(watched.Mount(), filter, "loaded");
    for (pid_t pid : load) ::kill(pid, SIGKILL);
    for (pid_t pid : load) ::waitpid(pid, nullptr, 0);
    return 0;
}
