#include "velnor/scans/scan_scheduler.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <ctime>
#include <exception>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/event_log.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "velnor/seams/service_site.h"

namespace Velnor::Scans {

namespace {

using SystemClock = std::chrono::system_clock;

// FILETIME of the Unix epoch.
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ULL;

uint64_t FileTimeOf(SystemClock::time_point when) {
    const int64_t ticks =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count() / 100;
    return kUnixEpochFileTime + static_cast<uint64_t>(std::max<int64_t>(ticks, 0));
}

// The broken-down time of the service's own zone (TZ, else the machine's), with the offset
// from UTC in force at that instant.
std::tm Local(int64_t seconds) {
    std::tm broken{};
    const std::time_t value = static_cast<std::time_t>(seconds);
    ::localtime_r(&value, &broken);
    return broken;
}

int MinuteOfDay(const std::tm& at) { return at.tm_hour * 60 + at.tm_min; }

// The longest step by which a zone's clocks are put back (summer time ends).
constexpr int64_t kLongestClockStepBack = 2 * 3600;

// The minutes of the local day, [first, last], that the tick at `seconds` stands for: its
// own; after the clocks went forward, also those they skipped (a task set for 02:30 runs
// at 03:00 on the night the clocks jump from 02:00 to 03:00); none when the clocks went
// back and this minute already came (a task set for 02:30 runs at the first 02:30 only).
std::pair<int, int> TickMinutes(int64_t seconds, const std::tm& now) {
    const int minute = MinuteOfDay(now);
    const long forward = now.tm_gmtoff - Local(seconds - 60).tm_gmtoff;
    if (forward > 0) return {std::max(minute - static_cast<int>(forward / 60), 0), minute};
    const long back = Local(seconds - kLongestClockStepBack).tm_gmtoff - now.tm_gmtoff;
    if (back > 0 && MinuteOfDay(Local(seconds - back)) == minute) return {1, 0};
    return {minute, minute};
}

// A decimal integer taking the whole text; nothing for any other text.
std::optional<int32_t> Decimal(const std::u16string& text) {
    const std::string narrow = platform::ToUtf8(text);
    int32_t value = 0;
    const char* first = narrow.data();
    const char* last = first + narrow.size();
    if (first != last && *first == '+') ++first;
    auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last || first == last) return std::nullopt;
    return value;
}

void RunScheduledTask(Seams::ScheduleHost& host, int32_t dutyId, int32_t scanType,
                      const std::u16string& taskGuid, uint64_t start) {
    switch (scanType) {
        case 1:
        case 3: {
            std::vector<std::u16string> paths = host.CustomScanPaths(taskGuid);
            // Scheduled type 1 is a removable-drive scan of the paths, 3 a custom scan.
            if (!paths.empty()) {
                host.StartScan(dutyId, scanType == 1 ? 3 : 1, std::move(paths), start);
            }
            break;
        }
        case 2:
            host.StartQuickScan(dutyId, start);
            break;
        case 4:
            host.StartFullScan(dutyId, start);
            break;
        default:
            break;
    }
}

class SystemSchedulerClock final : public SchedulerClock {
  public:
    SystemClock::time_point Now() override { return SystemClock::now(); }
    // A timer at the instant on the machine's clock, given up by the kernel when the clock
    // is set (TFD_TIMER_CANCEL_ON_SET): a clock set forward or back is noticed at once, and
    // nothing wakes in between.
    void WaitUntil(SystemClock::time_point when, const std::function<bool()>& stopping) override {
        while (!stopping() && SystemClock::now() < when) {
            const auto since = when.time_since_epoch();
            itimerspec at{};
            at.it_value.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
            at.it_value.tv_nsec = long((since - std::chrono::seconds(at.it_value.tv_sec)) / std::chrono::nanoseconds(1));
            if (!timer_ || ::timerfd_settime(timer_.Get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &at, nullptr) != 0) {
                // No timer: the wait goes in slices of a second.
                std::unique_lock hold(lock_);
                changed_.wait_until(hold, std::min(when, SystemClock::now() + std::chrono::seconds(1)));
                continue;
            }
            pollfd fds[2] = {{timer_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
            ::poll(fds, 2, -1);
            uint64_t count = 0;
            // ECANCELED when the clock was set: the loop looks at it again.
            [[maybe_unused]] ssize_t rc = ::read(timer_.Get(), &count, sizeof count);
            rc = ::read(wake_.Get(), &count, sizeof count);
        }
    }
    void Wake() override {
        {
            std::lock_guard hold(lock_);
            changed_.notify_all();
        }
        uint64_t one = 1;
        [[maybe_unused]] ssize_t rc = ::write(wake_.Get(), &one, sizeof one);
    }

  private:
    platform::UniqueFd timer_{::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK)};
    platform::UniqueFd wake_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::mutex lock_;
    std::condition_variable changed_;
};

void LogFailedPass(SystemClock::time_point minute, std::string_view error) {
    const time_t seconds = SystemClock::to_time_t(minute);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", &utc);
    platform::eventlog::Write(Seams::kServiceEventSource, platform::eventlog::Level::Warning,
                              std::string("The pass over the scheduled tasks of ") + when +
                                  " failed: " + std::string(error));
}

int64_t MinuteOf(SystemClock::time_point when) {
    return std::chrono::duration_cast<std::chrono::minutes>(when.time_since_epoch()).count();
}

// The most minutes a start-up is caught up on: a longer one runs the last hour's tasks.
constexpr int64_t kMostMinutesCaughtUp = 60;

class ScanScheduler final : public Seams::Scheduler {
  public:
    ScanScheduler(Seams::ScheduleHost& host, std::unique_ptr<SchedulerClock> clock)
        : host_(host),
          clock_(std::move(clock)),
          madeIn_(MinuteOf(clock_->Now())),
          thread_([this] { Run(); }) {}
    ~ScanScheduler() override {
        stopping_ = true;
        clock_->Wake();
        thread_.join();
    }
    void Start() override {
        started_ = true;
        clock_->Wake();
    }

  private:
    // A failing pass loses that minute, not the scheduler: the service's log tells which.
    void Tick(SystemClock::time_point at) {
        try {
            RunSchedulerTick(host_, at);
        } catch (const std::exception& error) {
            LogFailedPass(at, error.what());
        } catch (...) {
            LogFailedPass(at, "an unknown error");
        }
    }

    void Run() {
        // Nothing is handled before start-up has ended: the tasks are not read yet, and no
        // scan could start.
        clock_->WaitUntil(SystemClock::time_point::max(),
                          [this] { return stopping_.load() || started_.load(); });
        int64_t handled = madeIn_ - 1;  // the last minute handled (minutes since 1970)
        while (!stopping_) {
            const SystemClock::time_point now = clock_->Now();
            const int64_t minute = MinuteOf(now);
            // Each minute once, also when the clock is set back into minutes already handled;
            // the minutes start-up took (beyond the current one) at their own minute.
            if (minute > handled) {
                for (int64_t missed = std::max(handled + 1, minute - kMostMinutesCaughtUp);
                     missed < minute && !stopping_; ++missed)
                    Tick(SystemClock::time_point(std::chrono::minutes(missed)));
                handled = minute;
                Tick(now);
            }
            const SystemClock::time_point next{std::chrono::minutes(std::max(minute, handled) + 1)};
            clock_->WaitUntil(next, [this] { return stopping_.load(); });
        }
    }

    Seams::ScheduleHost& host_;
    std::unique_ptr<SchedulerClock> clock_;
    const int64_t madeIn_;  // the minute the service started in
    std::atomic<bool> stopping_{false};
    std::atomic<bool> started_{false};
    std::thread thread_;
};

}  // namespace

void RunSchedulerTick(Seams::ScheduleHost& host, SystemClock::time_point nowPoint) {
    const int64_t nowSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(nowPoint.time_since_epoch()).count();
    // A task runs by the clock it was set on: the local date, weekday and time of day of
    // its instants, each read with the offset of its own instant, so that a task set in
    // winter for 08:00 runs at 08:00 in summer too, whichever side of UTC the zone lies.
    const std::tm now = Local(nowSeconds);
    // Named apart rather than bound as a pair: the lambdas below capture them.
    const auto minutes = TickMinutes(nowSeconds, now);
    const int firstMinute = minutes.first;
    const int lastMinute = minutes.second;
    const uint64_t start = FileTimeOf(nowPoint);
    auto sameMinute = [&](int64_t when) {
        const int minute = MinuteOfDay(Local(when));
        return firstMinute <= minute && minute <= lastMinute;
    };
    auto sameDay = [&](int64_t when) {
        const std::tm at = Local(when);
        return at.tm_mday == now.tm_mday && at.tm_mon == now.tm_mon && at.tm_year == now.tm_year;
    };
    // Clients number the days Monday 1 to Sunday 7; 0 is Sunday too, as the C library counts.
    auto onDay = [&](const std::vector<int32_t>& days) {
        return std::any_of(days.begin(), days.end(), [&](int32_t day) {
            return day == now.tm_wday || (day == 7 && now.tm_wday == 0);
        });
    };
    // Once (1) on its date and minute, daily (2) at its minute, weekly (3) at its minute on a
    // listed weekday.
    auto dueByClock = [&](const ServiceSetTimerSettingsRequest& task) {
        switch (task.Work) {
            case 1:
                return sameDay(task.DateOfTask) && sameMinute(task.TimeOfTask);
            case 2:
                return sameMinute(task.TimeOfTask);
            case 3:
                return sameMinute(task.TimeOfTask) && onDay(task.Days);
            default:
                return false;
        }
    };
    // Every (4): the task counts the minutes since it last ran; the minute it is due it runs
    // and starts counting again. The count is kept with the task (StoreRepeatedCount).
    auto countMinute = [&](ServiceSetTimerSettingsRequest& task, bool due) {
        task.RepeatedCount = due ? 0 : task.RepeatedCount + 1;
        host.StoreRepeatedCount(task.Id, task.RepeatedCount);
        return due;
    };
    for (ServiceSetTimerSettingsRequest task : host.Duties()) {
        const bool scan = task.Type == 1;
        if (!scan && task.Type != 2) continue;
        bool due = false;
        if (task.Work != 4) {
            due = dueByClock(task);
        } else if (scan) {
            // A scan runs when the count reaches its repeat value; a repeat value that is
            // not a decimal number never runs its task.
            if (std::optional<int32_t> every = Decimal(task.TaskRepeatValue))
                due = countMinute(task, *every == task.RepeatedCount);
        } else if (host.AutoUpdateEnabled()) {
            // An update runs every update period (in hours, at least one).
            const int64_t period = std::max<int32_t>(host.UpdatePeriodHours(), 1);
            due = countMinute(task, task.RepeatedCount >= period * 60);
        }
        if (!due) continue;
        if (scan) {
            RunScheduledTask(host, task.Id, task.ScanType, task.TaskId, start);
        } else {
            host.ApplyUpdateNow();
        }
    }
}

std::unique_ptr<SchedulerClock> MakeSystemSchedulerClock() {
    return std::make_unique<SystemSchedulerClock>();
}

std::unique_ptr<Seams::Scheduler> MakeScanScheduler(Seams::ScheduleHost& host,
                                                    std::unique_ptr<SchedulerClock> clock) {
    return std::make_unique<ScanScheduler>(host, std::move(clock));
}

}  // namespace Velnor::Scans
