// When a thread that has just served an event looks for the next one without sleeping, and
// for how long: the one policy of the driver daemons and of the service's threads that
// answer them.
//
// Why look at all: an event's originator waits for each wake-up of the threads it goes
// through, and on a virtual machine waking an idle processor costs more than the work it
// is for. Why not always: an isolated event then pays the whole window of each looking
// thread in processor time and finds nothing, and on a busy machine the look takes a core
// from the very thread it waits for. So a thread looks only when its recent waits were
// short (a run of events), for about twice as long as they lasted, never while the
// machine has no idle core, and at most one thread per process looks at a time.
//
// The parts: `SpinWindow` learns from one kind of wait how long a look should be (pure,
// fed with durations); `SpinPolicy` decides whether a look may begin now (the setting, the
// machine's load, the one look per process) and counts what looks bring; `SpinWait` joins
// them for a loop: Idle() when it has served, Came() when work arrives, Look() between.
//
// The setting: registry value "SpinAfterEvents" of kSpinSettingsKey (4 bytes,
// little-endian; 0 turns looking off, anything else or none leaves it on). A thread that
// answers an open or a packet never reads it: a file it opens may lie on a file system the
// file filter watches, and that open's permission event would wait for the very thread
// that raised it (and every open of the machine with it). `SpinSettingWatch` reads it
// when it is made, on the thread that starts the process's work, and again whenever the
// value's file changes, on a thread of its own that sleeps in the kernel until inotify
// tells of a change (an idle process wakes for nothing). Event threads read an atomic.
//
// The counters: looks begun, looks that found work, the time of looks that found nothing
// and looks refused because the machine was busy, and the setting as last read;
// PublishSpinCounters() puts them in a file of the driver folder that a benchmark reads
// (ReadSpinCounters).
#pragma once

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::drivers {

inline constexpr std::string_view kSpinSettingsKey = "SYSTEM\\CurrentControlSet\\Services\\VelnorService";
inline constexpr std::string_view kSpinSettingValue = "SpinAfterEvents";

// Every knob of looking without sleeping, named once.
struct SpinKnobs {
    using Clock = std::chrono::steady_clock;
    // No look lasts longer; a wait longer than this is a long one (a look would not have
    // found its work). Between two DNS queries of one client lies at least the resolver's
    // round trip (35-40 us here, more under load), and a look must outlast it.
    static constexpr std::chrono::microseconds kLongest{200};
    // The shortest look of a run: work that comes within a few microseconds still finds a
    // look that lasts a few rounds of the other side.
    static constexpr std::chrono::microseconds kShortest{4};
    // A look lasts this many times the longest of the recent short waits (decaying).
    static constexpr int kHeadroom = 2;
    // The waits remembered, and how many of them must have been short for a look: a run of
    // events, not an event that happens to follow another (a query's packet and its
    // answer come close together, then nothing for a long time).
    static constexpr unsigned kHistory = 8;
    static constexpr unsigned kShortNeeded = 7;
    // While looking, a thread woken onto this processor (often the peer) runs first every
    // this long; a yield after each look would be a system call between two looks.
    static constexpr std::chrono::microseconds kYieldEvery{10};
    // The machine counts as busy while its runnable tasks (smoothed) reach its cores; they
    // are sampled at most this often, and only when a look is about to begin.
    static constexpr std::chrono::milliseconds kSampleEvery{20};
};

// What one kind of wait taught: whether the last kHistory waits were short, and how long
// the short ones lasted. Pure; one thread at a time.
class SpinWindow {
public:
    // Work came after waiting this long (found by a look or after a sleep).
    void Learn(std::chrono::nanoseconds waited);
    // How long to look after serving: 0 unless kShortNeeded of the last kHistory waits were
    // short; otherwise kHeadroom times the recent short waits, within kShortest..kLongest.
    // So isolated events, and an event that merely follows another, pay nothing.
    std::chrono::microseconds Window() const;

private:
    uint32_t history_ = 0;  // bit 0 the latest wait; 1 = short
    std::chrono::nanoseconds window_{0};
};

// The counters of a process's looks. Read with ReadSpinCounters.
struct SpinCounters {
    uint64_t looks = 0;         // looks begun
    uint64_t found = 0;         // looks that found work
    uint64_t wastedNs = 0;      // time of the looks that found nothing
    uint64_t busyRefusals = 0;  // looks not begun because the machine was busy
    uint64_t on = 1;            // the setting as last read: 1 on, 0 off
};

// Whether a look may begin: the process's policy. Thread-safe.
class SpinPolicy {
public:
    // The machine's load: its runnable tasks and its cores; nothing when unknown.
    struct Load {
        unsigned runnable = 0;
        unsigned cores = 1;
    };
    using LoadSource = std::function<std::optional<Load>()>;

    // The machine's load from /proc/loadavg; looking on until SetOn says otherwise.
    SpinPolicy();
    explicit SpinPolicy(LoadSource load);
    ~SpinPolicy();
    SpinPolicy(const SpinPolicy&) = delete;
    SpinPolicy& operator=(const SpinPolicy&) = delete;

    // The policy of this process.
    static SpinPolicy& Process();

    // True when a look may begin at `now`: looking is on, the machine has an idle core and
    // no other thread of the process looks; the caller then holds the process's look and
    // must call End. Never waits: the setting is an atomic, and the load is sampled (at most
    // every kSampleEvery) from a pseudo file system no file filter watches.
    bool Begin(SpinKnobs::Clock::time_point now);
    // The look held since Begin ended, having found work or not, after `spent`.
    void End(bool found, std::chrono::nanoseconds spent);

    // Looks for work until `until` (`look` tries once without waiting and says whether it
    // found something), when Begin allows; true when work was found.
    template <class Try>
    bool LookUntil(SpinKnobs::Clock::time_point until, Try&& look);

    // Turns looking on or off (the setting as read); from any thread.
    void SetOn(bool on);
    bool On() const;

    SpinCounters Counters() const;
    // Moves the counters into the file <driver folder>/<name>.spin (made 0600, the folder
    // made when missing), where ReadSpinCounters finds them; 0 or an errno value (the
    // counters then stay in memory).
    int Publish(const std::string& name);

private:
    struct State;
    State* state_;
};

// The setting as stored: on, off, or nothing when it is not set (or malformed). Opens a
// file of the run-time registry (platform/registry.h): never call it on a thread that
// answers opens or packets.
std::optional<bool> ReadSpinSetting();

// Keeps a policy's setting as stored for as long as it lives. Made on a thread that answers
// no open and no packet (it reads the setting once there, so the first event already finds
// it); then its own thread waits, in poll() without a time-out, for inotify to tell of a
// change to the value's file, or to a folder on its path while the key does not exist yet,
// and reads the setting again. Destroying it stops that thread; the policy must outlive it.
// Where inotify cannot be had, the setting stays as first read (Watching() is false).
class SpinSettingWatch {
public:
    using Read = std::function<std::optional<bool>()>;
    explicit SpinSettingWatch(SpinPolicy& policy = SpinPolicy::Process(), Read read = ReadSpinSetting);
    ~SpinSettingWatch();
    SpinSettingWatch(const SpinSettingWatch&) = delete;
    SpinSettingWatch& operator=(const SpinSettingWatch&) = delete;

    bool Watching() const;

private:
    struct Thread;
    std::unique_ptr<Thread> thread_;
};

// The process's policy publishes its counters under `name` (see SpinPolicy::Publish).
int PublishSpinCounters(const std::string& name);
// The counters a process published under `name`; nothing when there is no such file.
std::optional<SpinCounters> ReadSpinCounters(const std::string& name);

// One kind of wait of a loop. One thread at a time (threads that take turns pass it on
// with the turn). Idle() when the loop has served and waits for the next event; Came()
// when an event arrives, found by a look or after a sleep (only the first call after
// Idle() counts); Look() in between.
class SpinWait {
public:
    explicit SpinWait(SpinPolicy& policy = SpinPolicy::Process()) : policy_(policy) {}

    void Idle(SpinKnobs::Clock::time_point now = SpinKnobs::Clock::now()) {
        idleSince_ = now;
        idle_ = true;
    }
    void Came(SpinKnobs::Clock::time_point now = SpinKnobs::Clock::now()) {
        if (std::exchange(idle_, false)) window_.Learn(now - idleSince_);
    }
    // When a look since the last Idle() ends: the idle moment plus the window; the epoch
    // when the loop does not look (it is not idle, or its waits were long).
    SpinKnobs::Clock::time_point LookEnd() const {
        const auto window = window_.Window();
        return idle_ && window.count() > 0 ? idleSince_ + window : SpinKnobs::Clock::time_point{};
    }
    // Looks for work until LookEnd(), when the policy allows; true when `look` found some.
    // Work that a look finds which does not end the wait (Came) leaves the rest of the
    // window to the next Look.
    template <class Try>
    bool Look(Try&& look) {
        return policy_.LookUntil(LookEnd(), std::forward<Try>(look));
    }
    SpinPolicy& Policy() const { return policy_; }

private:
    SpinPolicy& policy_;
    SpinWindow window_;
    SpinKnobs::Clock::time_point idleSince_{};
    bool idle_ = false;
};

template <class Try>
bool SpinPolicy::LookUntil(SpinKnobs::Clock::time_point until, Try&& look) {
    using Clock = SpinKnobs::Clock;
    auto now = Clock::now();
    if (now >= until || !Begin(now)) return false;
    const auto start = now;
    auto yieldAt = now + SpinKnobs::kYieldEvery;
    bool found = false;
    for (;;) {
        if (look()) {
            found = true;
            break;
        }
        now = Clock::now();
        if (now >= until) break;
        if (now >= yieldAt) {
            ::sched_yield();
            yieldAt = now + SpinKnobs::kYieldEvery;
        }
    }
    End(found, Clock::now() - start);
    return found;
}

}  // namespace platform::drivers
