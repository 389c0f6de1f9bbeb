#include "support/mount_storm.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "support/private_tmpfs.h"

namespace fsfilter_testing {
namespace {

using Clock = std::chrono::steady_clock;

// Steps of the storm that failed, as the byte its pipe carries.
enum Step : char { kDone = 0, kUser = 1, kNamespace = 2, kOwnTmpfs = 3, kFolders = 4, kMounts = 5, kWrite = 6, kRefused = 7 };
// Sent on the way, once a hundred mounts: a loaded machine stretches each 2 ms pause.
constexpr char kMadeMore = 8;
constexpr int kMountsPerNote = 100;

const char* StepName(char step) {
    switch (step) {
        case kUser: return "becoming uid 65534";
        case kNamespace: return "a user and mount namespace of its own (user namespaces refused?)";
        case kOwnTmpfs: return "its own tmpfs";
        case kFolders: return "the folders of the mounts";
        case kMounts: return "a mount";
        case kWrite: return "the file on the last mount";
        case kRefused: return "the open of the file";
        default: return "nothing";
    }
}

// Waits for a byte on `fd`: the byte, or -1 after `limit`.
int ReadByte(int fd, std::chrono::milliseconds limit) {
    pollfd ready{fd, POLLIN, 0};
    if (fd < 0 || ::poll(&ready, 1, int(limit.count())) != 1) return -1;
    char byte = 0;
    return ::read(fd, &byte, 1) == 1 ? byte : -1;
}

}  // namespace

// ---- The storm -----------------------------------------------------------------------------

MountStorm::~MountStorm() { End(); }

bool MountStorm::Start(const std::string& point, int count, const std::string& bytes, std::string* error) {
    int made[2], judged[2];
    if (::pipe2(made, O_CLOEXEC) != 0 || ::pipe2(judged, O_CLOEXEC) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    // Every name is made here: the test has threads, and a child of a process with threads
    // that allocates may wait forever on a lock one of them held at the fork.
    std::vector<std::string> folders;
    for (int i = 0; i < count; ++i) folders.push_back(point + "/m" + std::to_string(i));
    const std::string file = folders.empty() ? point + "/judged.bin" : folders.back() + "/judged.bin";
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const auto fail = [&](Step step) {
            [[maybe_unused]] ssize_t rc = ::write(made[1], &step, 1);
            ::_exit(step);
        };
        // Dumpable again after the change of ids, so that its /proc files are its own (the
        // maps are written there).
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0 || ::prctl(PR_SET_DUMPABLE, 1) != 0)
            fail(kUser);
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !WriteText("/proc/self/setgroups", "deny") ||
            !WriteText("/proc/self/uid_map", "0 65534 1") || !WriteText("/proc/self/gid_map", "0 65534 1") ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            fail(kNamespace);
        }
        if (::mount("storm", point.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) fail(kOwnTmpfs);
        for (const std::string& folder : folders) {
            if (::mkdir(folder.c_str(), 0755) != 0) fail(kFolders);
        }
        // The mounts, by a process born in the namespace.
        const pid_t mounter = ::fork();
        if (mounter == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // One by one, as a shell loop of mount(8) makes them (each a few milliseconds):
            // every mount a change of its own for the daemon, not one of a batch.
            // The pauses keep to a schedule: on a loaded machine a late wake-up does not
            // stretch every pause after it, and a storm behind it catches up.
            timespec due{};
            ::clock_gettime(CLOCK_MONOTONIC, &due);
            for (size_t i = 0; i < folders.size(); ++i) {
                if (::mount("storm", folders[i].c_str(), "tmpfs", 0, "size=64k") != 0) fail(kMounts);
                if ((i + 1) % kMountsPerNote == 0) {
                    [[maybe_unused]] ssize_t rc = ::write(made[1], &kMadeMore, 1);
                }
                due.tv_nsec += 2'000'000;
                if (due.tv_nsec >= 1'000'000'000) {
                    due.tv_nsec -= 1'000'000'000;
                    ++due.tv_sec;
                }
                while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
                }
            }
            const char done = kDone;
            [[maybe_unused]] ssize_t rc = ::write(made[1], &done, 1);
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || ::close(fd) != 0) {
                const char step = kWrite;
                rc = ::write(judged[1], &step, 1);
                ::pause();
            }
            for (;;) {
                const int opened = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                if (opened < 0 && errno == EPERM) break;
                if (opened >= 0) ::close(opened);
                ::usleep(1000);
            }
            rc = ::write(judged[1], &done, 1);
            for (;;) ::pause();
        }
        for (;;) ::pause();
    }
    ::close(made[1]);
    ::close(judged[1]);
    made_ = made[0];
    judged_ = judged[0];
    if (child < 0) {
        *error = std::strerror(errno);
        return false;
    }
    group_ = child;
    return true;
}

bool MountStorm::WaitMade(std::chrono::milliseconds limit, std::string* error) {
    int step = ReadByte(made_, limit);
    while (step == kMadeMore) step = ReadByte(made_, limit);
    if (step == kDone) return true;
    *error = step < 0 ? "the mounts were not made in time" : std::string("failed: ") + StepName(char(step));
    return false;
}

bool MountStorm::WaitJudged(std::chrono::milliseconds limit) { return ReadByte(judged_, limit) == kDone; }

void MountStorm::End() {
    if (group_ > 0) {
        ::kill(-group_, SIGKILL);
        while (::waitpid(group_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    group_ = -1;
    for (int* fd : {&made_, &judged_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

// ---- The reopener --------------------------------------------------------------------------

struct Reopener::Shared {
    static constexpr size_t kMost = 1 << 20;
    std::atomic<bool> stop{false};
    std::atomic<size_t> count{0};
    float micros[kMost];
};

Reopener::~Reopener() { Stop(); }

bool Reopener::Start(const std::string& file, uid_t uid) {
    void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    shared_ = new (memory) Shared();
    {
        std::ofstream(file, std::ios::trunc) << "first bytes";
    }
    if (::chown(file.c_str(), uid, uid) != 0) return false;
    child_ = ::fork();
    if (child_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
        const auto timed = [&](int flags) {
            const auto start = Clock::now();
            const int fd = ::open(file.c_str(), flags | O_CLOEXEC);
            const float micros = std::chrono::duration<float, std::micro>(Clock::now() - start).count();
            const size_t at = shared_->count.load(std::memory_order_relaxed);
            if (at < Shared::kMost) {
                shared_->micros[at] = micros;
                shared_->count.store(at + 1, std::memory_order_release);
            }
            return fd;
        };
        for (uint64_t round = 0; !shared_->stop.load(std::memory_order_acquire); ++round) {
            const int writer = timed(O_WRONLY | O_TRUNC);
            if (writer >= 0) {
                // No allocation in the child (see MountStorm::Start).
                char bytes[48];
                const int length = std::snprintf(bytes, sizeof bytes, "bytes of round %llu", (unsigned long long)round);
                [[maybe_unused]] ssize_t rc = ::write(writer, bytes, size_t(length));
                ::close(writer);
            }
            const int reader = timed(O_RDONLY);
            if (reader >= 0) ::close(reader);
            ::usleep(2000);
        }
        ::_exit(0);
    }
    return child_ > 0;
}

std::vector<double> Reopener::Stop() {
    std::vector<double> times;
    if (shared_ == nullptr) return times;
    shared_->stop.store(true, std::memory_order_release);
    if (child_ > 0) {
        while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    child_ = -1;
    const size_t count = std::min(shared_->count.load(std::memory_order_acquire), Shared::kMost);
    for (size_t i = 0; i < count; ++i) times.push_back(shared_->micros[i]);
    shared_->~Shared();
    ::munmap(shared_, sizeof(Shared));
    shared_ = nullptr;
    return times;
}

// ---- Figures -------------------------------------------------------------------------------

double CpuNanoseconds(pid_t pid, const std::string& thread) {
    double total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        if (!thread.empty()) {
            std::string name;
            std::getline(std::ifstream(task.path() / "comm"), name);
            if (name != thread) continue;
        }
        std::ifstream in(task.path() / "schedstat");
        double ns = 0;
        if (in >> ns) total += ns;
    }
    return total;
}

bool WaitQuiet(pid_t pid, const std::string& thread, std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    double last = CpuNanoseconds(pid, thread);
    auto since = Clock::now();
    return WaitFor(
        [&] {
            const double now = CpuNanoseconds(pid, thread);
            if (now != last) {
                last = now;
                since = Clock::now();
            }
            return Clock::now() - since >= quiet;
        },
        limit);
}

double Percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

}  // namespace fsfilter_testing
