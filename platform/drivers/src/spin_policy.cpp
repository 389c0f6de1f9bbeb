#include "platform/spin_policy.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/driver_daemon.h"
#include "platform/nearest_folder_watch.h"
#include "platform/registry.h"
#include "platform/unique_fd.h"

namespace platform::drivers {

using Clock = SpinKnobs::Clock;
using std::chrono::nanoseconds;

// --- the window ---------------------------------------------------------------------------

void SpinWindow::Learn(nanoseconds waited) {
    constexpr uint32_t kMask = (1u << SpinKnobs::kHistory) - 1;
    const bool isShort = waited <= SpinKnobs::kLongest;
    history_ = ((history_ << 1) | (isShort ? 1u : 0u)) & kMask;
    if (isShort) {
        // Up at once to cover the latest wait; down slowly as the waits get shorter, so
        // that one quick event does not cut the look short for the next ordinary one.
        window_ = std::max(waited * SpinKnobs::kHeadroom, window_ - window_ / 4);
    } else {
        // A look would have found nothing: the next one is shorter, and a few more of these
        // end the run (the history), after which nothing is looked for at all.
        window_ /= 2;
    }
    window_ = std::min<nanoseconds>(window_, SpinKnobs::kLongest);
}

std::chrono::microseconds SpinWindow::Window() const {
    if (unsigned(std::popcount(history_)) < SpinKnobs::kShortNeeded) return {};
    return std::clamp(std::chrono::duration_cast<std::chrono::microseconds>(window_), SpinKnobs::kShortest,
                      SpinKnobs::kLongest);
}

// --- the process's policy -------------------------------------------------------------------

namespace {

// The counters as they are kept: in memory, or in the published file's mapping.
struct LiveCounters {
    std::atomic<uint64_t> looks{0}, found{0}, wastedNs{0}, busyRefusals{0}, on{1};
};
static_assert(sizeof(LiveCounters) == 5 * sizeof(uint64_t));

int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

// The runnable tasks from /proc/loadavg ("0.52 0.58 0.59 3/257 12345": the fourth field's
// first number). Read on the threads that answer opens and packets, which may wait on
// nothing but their own queue: procfs is a pseudo file system the file filter never marks
// (it watches disk and memory file systems only), so this open raises no permission event,
// and the kernel fills it from memory. Opened for each sample (at most every
// kSampleEvery): a descriptor kept open would be one the file filter's count of its own
// does not know of.
std::optional<SpinPolicy::Load> ReadLoad() {
    const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[128];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    const std::string_view line(text, size_t(got));
    size_t at = 0;
    for (int field = 0; field < 3; ++field) {
        at = line.find(' ', at);
        if (at == std::string_view::npos) return std::nullopt;
        ++at;
    }
    SpinPolicy::Load load;
    const auto [end, error] = std::from_chars(line.data() + at, line.data() + line.size(), load.runnable);
    if (error != std::errc() || end == line.data() + at) return std::nullopt;
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    load.cores = cores > 0 ? unsigned(cores) : 1;
    return load;
}

}  // namespace

std::optional<bool> ReadSpinSetting() {
    std::string bytes;
    if (registry::GetValue(kSpinSettingsKey, kSpinSettingValue, bytes) != 0 || bytes.size() != 4)
        return std::nullopt;
    return bytes != std::string(4, '\0');
}

namespace {

std::string CountersPath(const std::string& name) { return DriverFolder() + "/" + name + ".spin"; }

}  // namespace

struct SpinPolicy::State {
    LoadSource load;
    std::atomic<bool> looking{false};
    std::atomic<bool> on{true};
    std::atomic<bool> busy{false};
    std::atomic<int64_t> sampleDue{INT64_MIN};
    std::mutex sampling;                // one thread samples the load at a time
    uint32_t runnable16 = 0;            // smoothed runnable tasks, in sixteenths; under sampling
    bool sampled = false;               // under sampling
    LiveCounters own;
    std::atomic<LiveCounters*> counters{&own};

    // Samples the load when due; never waits for another thread doing it.
    void Sample(Clock::time_point now) {
        const int64_t t = Ticks(now);
        if (t < sampleDue.load(std::memory_order_relaxed)) return;
        std::unique_lock hold(sampling, std::try_to_lock);
        if (!hold || t < sampleDue.load(std::memory_order_relaxed)) return;
        if (std::optional<Load> sample = load ? load() : std::nullopt) {
            // A quarter of each new sample: one burst of runnable tasks does not stop the
            // looks, a build that fills the cores does within a few samples.
            const uint32_t now16 = 16 * sample->runnable;
            runnable16 = sampled ? (3 * runnable16 + now16) / 4 : now16;
            sampled = true;
            busy.store(runnable16 >= 16 * sample->cores, std::memory_order_relaxed);
        }
        sampleDue.store(Ticks(now + SpinKnobs::kSampleEvery), std::memory_order_relaxed);
    }
};

SpinPolicy::SpinPolicy() : SpinPolicy(ReadLoad) {}

SpinPolicy::SpinPolicy(LoadSource load) : state_(new State) { state_->load = std::move(load); }

SpinPolicy::~SpinPolicy() { delete state_; }

SpinPolicy& SpinPolicy::Process() {
    // Never destroyed: threads of the process may look until its very end.
    static SpinPolicy* policy = new SpinPolicy();
    return *policy;
}

bool SpinPolicy::Begin(Clock::time_point now) {
    State& s = *state_;
    if (s.looking.load(std::memory_order_relaxed) || !s.on.load(std::memory_order_relaxed)) return false;
    s.Sample(now);
    if (s.busy.load(std::memory_order_relaxed)) {
        s.counters.load(std::memory_order_relaxed)->busyRefusals.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return !s.looking.exchange(true, std::memory_order_acquire);
}

void SpinPolicy::End(bool found, nanoseconds spent) {
    LiveCounters& c = *state_->counters.load(std::memory_order_relaxed);
    c.looks.fetch_add(1, std::memory_order_relaxed);
    if (found) c.found.fetch_add(1, std::memory_order_relaxed);
    else c.wastedNs.fetch_add(uint64_t(std::max<int64_t>(spent.count(), 0)), std::memory_order_relaxed);
    state_->looking.store(false, std::memory_order_release);
}

void SpinPolicy::SetOn(bool on) {
    state_->on.store(on, std::memory_order_relaxed);
    state_->counters.load(std::memory_order_acquire)->on.store(on ? 1 : 0, std::memory_order_relaxed);
}

bool SpinPolicy::On() const { return state_->on.load(std::memory_order_relaxed); }

SpinCounters SpinPolicy::Counters() const {
    const LiveCounters& c = *state_->counters.load(std::memory_order_acquire);
    return {c.looks.load(std::memory_order_relaxed), c.found.load(std::memory_order_relaxed),
            c.wastedNs.load(std::memory_order_relaxed), c.busyRefusals.load(std::memory_order_relaxed),
            c.on.load(std::memory_order_relaxed)};
}

int SpinPolicy::Publish(const std::string& name) {
    if (int rc = EnsureDriverFolder(); rc != 0) return rc;
    const int fd = ::open(CountersPath(name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    void* page = MAP_FAILED;
    if (::ftruncate(fd, sizeof(LiveCounters)) == 0)
        page = ::mmap(nullptr, sizeof(LiveCounters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int error = errno;
    ::close(fd);
    if (page == MAP_FAILED) return error;
    // Kept for the life of the process. A count made while the counters move may be lost.
    auto* mapped = new (page) LiveCounters;
    const SpinCounters now = Counters();
    mapped->looks = now.looks;
    mapped->found = now.found;
    mapped->wastedNs = now.wastedNs;
    mapped->busyRefusals = now.busyRefusals;
    mapped->on = now.on;
    state_->counters.store(mapped, std::memory_order_release);
    return 0;
}

int PublishSpinCounters(const std::string& name) { return SpinPolicy::Process().Publish(name); }

std::optional<SpinCounters> ReadSpinCounters(const std::string& name) {
    const int fd = ::open(CountersPath(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    uint64_t values[5] = {};
    const ssize_t got = ::pread(fd, values, sizeof values, 0);
    ::close(fd);
    if (got != ssize_t(sizeof values)) return std::nullopt;
    return SpinCounters{values[0], values[1], values[2], values[3], values[4]};
}

// --- the setting, kept as stored -------------------------------------------------------------

struct SpinSettingWatch::Thread {
    SpinPolicy& policy;
    Read read;
    const std::string keyFolder = registry::ValueFolder(kSpinSettingsKey, kSpinSettingValue);
    // The key's folder, or the nearest folder above it that exists (the key is made only
    // when the setting is first stored).
    NearestFolderWatch watch{keyFolder, IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                            IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW};
    UniqueFd stop{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::thread thread;

    Thread(SpinPolicy& p, Read r) : policy(p), read(std::move(r)) {}

    void Apply() { policy.SetOn(read ? read().value_or(true) : true); }

    void Run() {
        for (;;) {
            pollfd fds[2] = {{watch.Descriptor(), POLLIN, 0}, {stop.Get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & ~POLLIN) != 0) return;
            if (!watch.Changed()) continue;
            // Without a watch (none left) the setting stays as last read.
            watch.Rewatch();
            Apply();
        }
    }
};

SpinSettingWatch::SpinSettingWatch(SpinPolicy& policy, Read read)
    : thread_(std::make_unique<Thread>(policy, std::move(read))) {
    Thread& t = *thread_;
    const bool watched = t.stop && t.watch.Rewatch();
    // Read after the watch is in place: a change made meanwhile is either read now or told.
    t.Apply();
    if (!watched) return;
    // Started with every signal blocked: a process's stop signal is for the threads that
    // serve it, whose handlers reach what they serve, never for this one.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    t.thread = std::thread([&t] { t.Run(); });
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

SpinSettingWatch::~SpinSettingWatch() {
    if (!thread_->thread.joinable()) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t wrote = ::write(thread_->stop.Get(), &one, sizeof one);
    thread_->thread.join();
}

bool SpinSettingWatch::Watching() const { return thread_->thread.joinable(); }

}  // namespace platform::drivers
