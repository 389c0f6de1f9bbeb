// What on-access protection adds to file opens, end to end: the installed service (through
// its runner, in a network namespace of the bench's own, on the bundled signature set) with
// the file filter it starts watching a memory file system, beside the same work on an
// unwatched memory file system, on one watched by a trivial fanotify responder (a process
// that allows every FAN_OPEN_PERM of a filesystem mark) and on one watched by a reading
// responder (the least a scanner does: it reads the file, digests it, allows the open and
// marks the file clean while nobody can write it), all in one run, in a mount namespace of
// the bench's own.
//
// Printed per file system: the first open of a never-seen 4 KiB file only root can write, 100
// a second as a desktop makes them (spaced) and back to back, and back to back of files a
// user owns (the service keeps such a file's clean mark through a read lease), each with the service's and its filter's
// looks without sleeping on and off (their setting switched in the run, two rounds in
// turned order): median, p90, p99, the CPU time, the wake-ups (their threads' voluntary
// switches) and the runs on a processor (preemptions too) per open of the service
// and its filter (of each responder for its column; each counted over its own file system's
// turns only, and in the unwatched column what the service and its filter spend meanwhile,
// with no opens to judge) and what their looks found; then a
// repeated open of a known file, one only root can write and one a user owns (median and
// p99 of 20,000, with the CPU time per open of the opener and of the protection), and tar -x
// of 10,000 small files (the median of five runs, each into a fresh folder) with the CPU time
// it cost the service and its filter. All of it on the machine as it is, then again under a
// generated load (twice as many spinning processes as processors). The three file systems
// take turns; each measurement starts once the service and its filter are idle. Run as root from a release build (PROGRAMS: another folder of the service's
// programs, to measure another build beside this one):
//
//   sudo build/release/drivers/fsfilter/bench_drivers_fsfilter_onaccess_service_bench [PROGRAMS]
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
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "platform/spin_policy.h"
#include "platform/testing/cpu_ticks.h"
#include "platform/testing/generated_load.h"
#include "platform/testing/installed_root.h"
#include "platform/testing/private_network.h"
#include "platform/testing/spawn.h"
#include "platform/testing/wait_until.h"
#include "support/private_tmpfs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kSpacedOpens = 300;     // per file system, look setting and round
constexpr size_t kBackToBackOpens = 1000;
// A user's files: each one judged clean holds one of the service's leases (a quarter of its
// descriptors; beyond them a user's file is judged at every open, the repeated opens' too).
constexpr size_t kUserOpens = 200;
constexpr int kRounds = 4;
constexpr auto kSpacing = std::chrono::milliseconds(10);  // 100 opens a second
constexpr size_t kOpensPerTurn = 100;
constexpr int kRepeatOpens = 20000;
constexpr int kTarFiles = 10000;
constexpr int kTarRuns = 5;

std::string kBin = VELNOR_BIN_DIR;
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

// Opens files [from, from + count) once each, adding each open's time to `times`; with a
// spacing, each open begins that long after the previous one began (back to back without).
void OpenEach(const std::vector<std::string>& files, size_t from, size_t count,
              std::vector<double>& times, Clock::duration spacing = {}) {
    auto next = Clock::now();
    for (size_t i = from; i < std::min(files.size(), from + count); ++i) {
        if (spacing.count() > 0) {
            std::this_thread::sleep_until(next);
            next += spacing;
        }
        const auto start = Clock::now();
        ::close(::open(files[i].c_str(), O_RDONLY | O_CLOEXEC));
        times.push_back(Micros(Clock::now() - start));
    }
}

using testing_support::Spent;
using testing_support::SpentBy;

double CpuNs(const std::vector<pid_t>& pids) { return SpentBy(pids).ns; }

double ThreadCpuNs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

// Repeated opens of one file: each one's time, and the CPU time per open of the opener and
// of the processes `busy`.
struct Repeat {
    std::vector<double> times;
    double openerNs = 0, busyNs = 0;
};

Repeat OpenSame(const std::string& file, int times, const std::vector<pid_t>& busy) {
    ::close(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    Repeat repeat;
    repeat.times.reserve(size_t(times));
    const double opener = ThreadCpuNs(), protection = CpuNs(busy);
    for (int i = 0; i < times; ++i) {
        const auto start = Clock::now();
        ::close(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        repeat.times.push_back(Micros(Clock::now() - start));
    }
    repeat.openerNs = (ThreadCpuNs() - opener) / times;
    repeat.busyNs = (CpuNs(busy) - protection) / times;
    return repeat;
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

// What a responder does with an open before and after allowing it.
enum class Responding {
    Trivial,  // nothing
    Reading,  // reads the whole file and digests it (MD5) first; marks it clean after, when
              // nobody has it open for writing (a write drops the mark)
};

// Reads the file `fd` is open on and digests it, with one digest context.
void Digest(int fd, EVP_MD_CTX* context, const EVP_MD* md5) {
    static char bytes[1 << 16];
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestInit_ex2(context, md5, nullptr);
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, bytes, sizeof bytes, at);
        if (got <= 0) break;
        EVP_DigestUpdate(context, bytes, size_t(got));
        at += got;
    }
    EVP_DigestFinal_ex(context, digest, &length);
}

// A responder: a child that allows every open on the file system of `mount`.
pid_t StartResponder(const std::string& mount, Responding how) {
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
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const char byte = group >= 0 && md5 != nullptr && context != nullptr &&
                      ::fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_PERM, AT_FDCWD,
                                      mount.c_str()) == 0;
    [[maybe_unused]] ssize_t rc = ::write(ready[1], &byte, 1);
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(group, buffer, sizeof buffer);
        if (got <= 0) ::_exit(0);
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        ssize_t left = got;
        while (FAN_EVENT_OK(event, left)) {
            if (event->fd >= 0) {
                struct stat file {};
                const bool reading = how == Responding::Reading && ::fstat(event->fd, &file) == 0 &&
                                     S_ISREG(file.st_mode);
                if (reading) Digest(event->fd, context, md5);
                fanotify_response answer{event->fd, FAN_ALLOW};
                rc = ::write(group, &answer, sizeof answer);
                if (reading && ::fcntl(event->fd, F_SETLEASE, F_RDLCK) == 0) {
                    ::fcntl(event->fd, F_SETLEASE, F_UNLCK);
                    ::fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK, FAN_OPEN_PERM, event->fd, nullptr);
                }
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

// The first opens of one kind (spaced, back to back, back to back on a user's files) with looks on or off.
struct FirstOpens {
    std::vector<double> times;
    size_t opens = 0;
    double cpuNs = 0;  // the service and its filter's; a responder's in its column
    double wakes = 0;  // the times their threads slept and were woken
    double runs = 0;   // the times their threads were put on a processor (taken off one too)
    platform::drivers::SpinCounters looks;
};

// What one phase (a quiet machine, or one the bench loads) measured of a file system.
struct Results {
    FirstOpens first[3][2];  // [back to back, spaced, back to back on a user's files][looks off, on]
    Repeat repeat[2];        // a file only root can write, a user's
    std::vector<double> tar;
    long tarTicks = 0;       // the service and its filter's, close scans included
};

struct Place {
    const char* name;
    std::string mount;
    std::vector<std::string> files, userFiles;
    size_t used = 0, userUsed = 0;  // files opened so far
    Results phase[2];        // quiet, loaded
};

// The sum of the counters the service and its filter published.
platform::drivers::SpinCounters Looks() {
    platform::drivers::SpinCounters sum;
    for (const char* name : {"vfsflt", "VelnorService"}) {
        if (auto c = platform::drivers::ReadSpinCounters(name)) {
            sum.looks += c->looks;
            sum.found += c->found;
            sum.wastedNs += c->wastedNs;
            sum.busyRefusals += c->busyRefusals;
        }
    }
    return sum;
}

platform::drivers::SpinCounters Minus(platform::drivers::SpinCounters a, platform::drivers::SpinCounters b) {
    return {a.looks - b.looks, a.found - b.found, a.wastedNs - b.wastedNs, a.busyRefusals - b.busyRefusals};
}

// Turns the looks of the service and its filter on or off through their setting, and waits
// until each has read it again (the setting each published with its counters).
void SetLooks(const std::string& root, bool on) {
    const fs::path key = fs::path(root) / "run/velnor/registry/HKLM/SYSTEM/CurrentControlSet/Services/VelnorService";
    fs::create_directories(key);
    std::ofstream(key / "SpinAfterEvents", std::ios::binary | std::ios::trunc) << std::string(on ? "\1\0\0\0" : "\0\0\0\0", 4);
    const auto read = [on] {
        for (const char* name : {"vfsflt", "VelnorService"}) {
            const auto c = platform::drivers::ReadSpinCounters(name);
            if (!c || c->on != (on ? 1u : 0u)) return false;
        }
        return true;
    };
    if (!testing_support::WaitUntil(read, std::chrono::seconds(10), std::chrono::milliseconds(5)))
        std::printf("the looks' setting was not read again within 10 s\n");
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) kBin = argv[1];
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
    Place none{"none", root + "/none"};
    Place responder{"responder", root + "/responder"};
    Place reader{"reader", root + "/reader"};
    Place service{"service", watched.Mount()};
    // Every file system, and those the bench mounts itself (the service's is the watched one).
    const std::array<Place*, 4> places{&none, &responder, &reader, &service};
    const std::array<Place*, 3> ownMounts{&none, &responder, &reader};
    for (Place* place : ownMounts) {
        fs::create_directories(place->mount);
        if (::mount("bench-tmpfs", place->mount.c_str(), "tmpfs", 0, "size=512m") != 0) {
            std::printf("onaccess service bench: a tmpfs cannot be mounted; skipped\n");
            return 0;
        }
    }
    ::mount(nullptr, service.mount.c_str(), nullptr, MS_REMOUNT, "size=512m");

    // Files no scan has seen: made before anything watches; and the archive.
    for (Place* place : places) {
        fs::create_directories(place->mount + "/first");
        for (size_t i = 0; i < 2 * 2 * kRounds * (kSpacedOpens + kBackToBackOpens); ++i) {
            place->files.push_back(place->mount + "/first/f" + std::to_string(i));
            WriteFile(place->files.back(), 4096, uint32_t(i));
        }
        fs::create_directories(place->mount + "/users");
        for (size_t i = 0; i < 2 * 2 * kRounds * kUserOpens; ++i) {
            place->userFiles.push_back(place->mount + "/users/f" + std::to_string(i));
            WriteFile(place->userFiles.back(), 4096, uint32_t(1000000 + i));
            if (::chown(place->userFiles.back().c_str(), 65534, 65534) != 0) std::perror("chown");
        }
        WriteFile(place->mount + "/known", 4096, 7);
        WriteFile(place->mount + "/known-user", 4096, 8);
        if (::chown((place->mount + "/known-user").c_str(), 65534, 65534) != 0) std::perror("chown");
    }
    const std::string tree = root + "/tree";
    for (int i = 0; i < kTarFiles; ++i) {
        const std::string folder = tree + "/t/d" + std::to_string(i / 100);
        if (i % 100 == 0) fs::create_directories(folder);
        WriteFile(folder + "/f" + std::to_string(i), 512, uint32_t(i + 1000000));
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
    const fs::path key = fs::path(root) / "run/velnor/registry/HKLM/SYSTEM/CurrentControlSet/Services/vfsflt";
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
    const pid_t responding = StartResponder(responder.mount, Responding::Trivial);
    const pid_t reading = StartResponder(reader.mount, Responding::Reading);
    if (responding < 0 || reading < 0) {
        std::puts("onaccess service bench: a responder cannot watch its tmpfs; skipped");
        return 0;
    }

    // The service and its file filter (the runner's child, and the daemon it started).
    std::vector<pid_t> busy{ChildOf(runner.Pid())};
    {
        pid_t daemon = 0;
        std::ifstream(root + "/run/velnor/drivers/vfsflt.ready") >> daemon;
        if (daemon > 0) busy.push_back(daemon);
    }
    // What each file system's protection spends.
    const auto protectionOf = [&](const Place* place) {
        return place == &responder ? std::vector<pid_t>{responding}
               : place == &reader  ? std::vector<pid_t>{reading}
                                   : busy;
    };
    // The file systems take turns, a hundred first opens each: a change in the machine's
    // load weighs on all four alike. The looks' setting is switched between rounds, in
    // turned order, so that neither always comes first. All of it twice: on the machine as
    // it is, then under a load of twice its processors.
    std::string loadavg[2][2];
    testing_support::GeneratedLoad load;
    for (int loaded : {0, 1}) {
        if (loaded) load.Start();
        loadavg[loaded][0] = ReadAll("/proc/loadavg");
        for (int round = 0; round < kRounds; ++round) {
            for (int on : {round % 2 == 0 ? 1 : 0, round % 2 == 0 ? 0 : 1}) {
                SetLooks(root, on != 0);
                for (int kind : {1, 0, 2}) {
                    const bool spaced = kind == 1;
                    const size_t count = spaced ? kSpacedOpens : kind == 0 ? kBackToBackOpens : kUserOpens;
                    WaitIdle(busy);
                    const platform::drivers::SpinCounters looks = Looks();
                    for (size_t from = 0; from < count; from += kOpensPerTurn) {
                        for (Place* place : places) {
                            // Each counts its own turns only; during the unwatched file
                            // system's, what the service spends without opens to judge.
                            const std::vector<pid_t> counted = protectionOf(place);
                            FirstOpens& first = place->phase[loaded].first[kind][on];
                            std::vector<std::string>& files = kind == 2 ? place->userFiles : place->files;
                            size_t& used = kind == 2 ? place->userUsed : place->used;
                            const Spent before = SpentBy(counted);
                            OpenEach(files, used, kOpensPerTurn, first.times,
                                     spaced ? Clock::duration(kSpacing) : Clock::duration{});
                            const Spent after = SpentBy(counted);
                            first.cpuNs += after.ns - before.ns;
                            first.wakes += after.sleeps - before.sleeps;
                            first.runs += after.runs - before.runs;
                            used += kOpensPerTurn;
                            first.opens += kOpensPerTurn;
                        }
                    }
                    FirstOpens& ours = service.phase[loaded].first[kind][on];
                    const platform::drivers::SpinCounters found = Minus(Looks(), looks);
                    platform::drivers::SpinCounters& sum = ours.looks;
                    sum = {sum.looks + found.looks, sum.found + found.found, sum.wastedNs + found.wastedNs,
                           sum.busyRefusals + found.busyRefusals};
                }
            }
        }
        SetLooks(root, true);
        for (Place* place : places) {
            const std::vector<pid_t> protection = protectionOf(place);
            for (int user : {0, 1}) {
                WaitIdle(busy);
                place->phase[loaded].repeat[user] =
                    OpenSame(place->mount + (user ? "/known-user" : "/known"), kRepeatOpens,
                             place == &none ? std::vector<pid_t>{} : protection);
            }
        }
        for (int run = 0; run < kTarRuns; ++run) {
            for (Place* place : places) {
                const std::string into = place->mount + "/tar" + std::to_string(loaded) + "-" + std::to_string(run);
                fs::create_directories(into);
                WaitIdle(busy);
                const long ticks = fsfilter_testing::CpuTicks(busy);
                place->phase[loaded].tar.push_back(Seconds({"/bin/tar", "-xf", archive, "-C", into}));
                if (place == &service) {
                    // Its close scans too, once they are done.
                    WaitIdle(busy);
                    service.phase[loaded].tarTicks += fsfilter_testing::CpuTicks(busy) - ticks;
                }
                fs::remove_all(into);
            }
        }
        loadavg[loaded][1] = ReadAll("/proc/loadavg");
        load.Stop();
    }

    std::printf("On-access protection end to end: the service (release build) and its file filter on a\n"
                "tmpfs, beside no protection, a trivial fanotify responder and a reading one (it reads and\n"
                "digests each file, and marks it clean), in one run, on the machine as it is and under a\n"
                "load of twice its processors\n");
    for (int loaded : {0, 1}) {
        const auto pick = [loaded](const Place& p) -> const Results& { return p.phase[loaded]; };
        std::printf("\n==== %s\n", loaded ? "loaded" : "quiet");
        std::printf("load average before %s", loadavg[loaded][0].c_str());
        std::printf("load average after  %s", loadavg[loaded][1].c_str());
        for (int kind : {1, 0, 2}) {
            std::printf("\nfirst open of a never-seen 4 KiB file %s, %s, %zu per file system and setting\n",
                        kind == 2 ? "a user owns" : "only root can write", kind == 1 ? "100 a second" : "back to back",
                        kRounds * (kind == 1 ? kSpacedOpens : kind == 0 ? kBackToBackOpens : kUserOpens));
            std::printf("%-36s %10s %10s %10s %12s %12s\n", "", "none", "responder", "reader", "service:look",
                        "service:none");
            const auto both = [&](const Place& p, double share) {
                std::vector<double> all = pick(p).first[kind][0].times;
                all.insert(all.end(), pick(p).first[kind][1].times.begin(), pick(p).first[kind][1].times.end());
                return At(all, share);
            };
            const Results& ours = pick(service);
            for (auto [what, share] : {std::pair{"median, us", 0.5}, {"p90, us", 0.9}, {"p99, us", 0.99}}) {
                std::printf("%-36s %10.1f %10.1f %10.1f %12.1f %12.1f\n", what, both(none, share),
                            both(responder, share), both(reader, share), At(ours.first[kind][1].times, share),
                            At(ours.first[kind][0].times, share));
            }
            const auto perOpen = [](double value, size_t opens) { return opens ? value / double(opens) : 0; };
            // Over both settings: the responders have none, and no protection's column is what
            // the service spends meanwhile.
            const auto bothPerOpen = [&](const Place& p, double FirstOpens::*what, double scale) {
                const FirstOpens& off = pick(p).first[kind][0];
                const FirstOpens& on = pick(p).first[kind][1];
                return perOpen((off.*what + on.*what) / scale, off.opens + on.opens);
            };
            std::printf("%-36s %10.1f %10.1f %10.1f %12.1f %12.1f\n", "CPU per open, us (responders: theirs)",
                        bothPerOpen(none, &FirstOpens::cpuNs, 1000), bothPerOpen(responder, &FirstOpens::cpuNs, 1000),
                        bothPerOpen(reader, &FirstOpens::cpuNs, 1000),
                        perOpen(ours.first[kind][1].cpuNs / 1000, ours.first[kind][1].opens),
                        perOpen(ours.first[kind][0].cpuNs / 1000, ours.first[kind][0].opens));
            for (auto [label, what] : {std::pair{"wake-ups per open (responders: theirs)", &FirstOpens::wakes},
                                       std::pair{"runs on a processor per open", &FirstOpens::runs}}) {
                std::printf("%-36s %10.2f %10.2f %10.2f %12.2f %12.2f\n", label, bothPerOpen(none, what, 1),
                            bothPerOpen(responder, what, 1), bothPerOpen(reader, what, 1),
                            perOpen(ours.first[kind][1].*what, ours.first[kind][1].opens),
                            perOpen(ours.first[kind][0].*what, ours.first[kind][0].opens));
            }
            for (int on : {1, 0}) {
                const FirstOpens& f = ours.first[kind][on];
                std::printf("looks %-3s: %llu looks, %llu found work, %.1f us wasted per open, %llu refused as busy\n",
                            on ? "on" : "off", (unsigned long long)f.looks.looks, (unsigned long long)f.looks.found,
                            f.opens ? double(f.looks.wastedNs) / 1000 / double(f.opens) : 0,
                            (unsigned long long)f.looks.busyRefusals);
            }
        }
        std::printf("\n%-34s %10s %10s %10s %10s %12s\n", "", "none", "responder", "reader", "service",
                    "service adds");
        const auto row = [&](const char* what, auto value, const char* unit) {
            const double a = value(pick(none)), b = value(pick(responder)), r = value(pick(reader)),
                         c = value(pick(service));
            std::printf("%-34s %10.1f %10.1f %10.1f %10.1f %10.1f %s\n", what, a, b, r, c, c - a, unit);
        };
        for (int user : {0, 1}) {
            std::printf("repeat open of a known file %s\n", user ? "a user owns" : "only root can write");
            row("  median", [user](const Results& r) { return At(r.repeat[user].times, 0.5); }, "us");
            row("  p99", [user](const Results& r) { return At(r.repeat[user].times, 0.99); }, "us");
            row("  CPU per open, opener", [user](const Results& r) { return r.repeat[user].openerNs / 1000; }, "us");
            row("  CPU per open, protection", [user](const Results& r) { return r.repeat[user].busyNs / 1000; }, "us");
        }
        row("tar -x of 10,000 files, median", [](const Results& r) { return At(r.tar, 0.5) * 1000; }, "ms");
        std::printf("tar -x: service / responder %.2f, reader / responder %.2f, responder / none %.2f\n",
                    At(pick(service).tar, 0.5) / At(pick(responder).tar, 0.5),
                    At(pick(reader).tar, 0.5) / At(pick(responder).tar, 0.5),
                    At(pick(responder).tar, 0.5) / At(pick(none).tar, 0.5));
        const double tick = 1000.0 / double(::sysconf(_SC_CLK_TCK));
        std::printf("CPU time of the service and its filter: %.0f ms a tar -x with its close scans\n",
                    double(pick(service).tarTicks) * tick / kTarRuns);
    }

    for (pid_t child : {responding, reading}) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ::kill(runner.Pid(), SIGTERM);
    runner.Wait(std::chrono::seconds(60));
    network.EndLeftovers(std::chrono::seconds(10));
    for (Place* place : ownMounts) ::umount2(place->mount.c_str(), MNT_DETACH);
    return 0;
}
