// One scheduler pass over the scheduled tasks, against a recording host; and the scheduler's
// thread, which handles nothing before start-up has ended and then the minutes it took.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "platform/event_log.h"
#include "velnor/scans/scan_scheduler.h"

using Velnor::Seams::ScheduleHost;

namespace {

using Velnor::Scans::RunSchedulerTick;
using SystemClock = std::chrono::system_clock;

class RecordingHost : public ScheduleHost {
  public:
    std::vector<ServiceSetTimerSettingsRequest> duties;
    std::vector<std::pair<int32_t, uint64_t>> started;  // type, tick time
    std::vector<int32_t> startedDuties;                 // whose creator's rights they take
    int updates = 0;
    bool autoUpdate = true;
    int32_t period = 1;

    std::vector<ServiceSetTimerSettingsRequest> Duties() override { return duties; }
    void StoreRepeatedCount(int32_t id, int32_t count) override {
        for (auto& duty : duties) {
            if (duty.Id == id) duty.RepeatedCount = count;
        }
    }
    std::vector<std::u16string> CustomScanPaths(const std::u16string& guid) override {
        if (guid == u"with-paths") return {u"/srv/data"};
        return {};
    }
    void StartScan(int32_t duty, int32_t type, std::vector<std::u16string>,
                   uint64_t fileTime) override {
        started.emplace_back(type, fileTime);
        startedDuties.push_back(duty);
    }
    bool StartQuickScan(int32_t duty, uint64_t fileTime) override {
        StartScan(duty, 4, {}, fileTime);
        return true;
    }
    bool StartFullScan(int32_t duty, uint64_t fileTime) override {
        StartScan(duty, 5, {}, fileTime);
        return true;
    }
    void ApplyUpdateNow() override { ++updates; }
    bool AutoUpdateEnabled() override { return autoUpdate; }
    int32_t UpdatePeriodHours() override { return period; }
};

// The scheduler's zone for the length of a scope.
class ScopedZone {
  public:
    explicit ScopedZone(const char* zone) {
        if (const char* before = std::getenv("TZ")) saved_ = before;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    std::optional<std::string> saved_;
};

SystemClock::time_point Utc(int year, int month, int day, int hour, int minute) {
    std::tm at{};
    at.tm_year = year - 1900;
    at.tm_mon = month - 1;
    at.tm_mday = day;
    at.tm_hour = hour;
    at.tm_min = minute;
    return SystemClock::from_time_t(::timegm(&at));
}
// In January 2026; the 5th is a Monday.
SystemClock::time_point Utc(int day, int hour, int minute) {
    return Utc(2026, 1, day, hour, minute);
}

int64_t Seconds(SystemClock::time_point when) { return SystemClock::to_time_t(when); }

ServiceSetTimerSettingsRequest ScanTask(int32_t id, int32_t work, int32_t scanType) {
    ServiceSetTimerSettingsRequest task;
    task.Id = id;
    task.Type = 1;
    task.Work = work;
    task.ScanType = scanType;
    task.TaskId = u"with-paths";
    return task;
}

TEST(ScanSchedulerTest, DueTasksByRepetition) {
    const ScopedZone utc("UTC0");
    struct Case {
        const char* what;
        ServiceSetTimerSettingsRequest task;
        SystemClock::time_point now;
        std::vector<int32_t> types;
    };
    auto weekly = ScanTask(1, 3, 2);
    weekly.TimeOfTask = Seconds(Utc(1, 10, 30));
    weekly.Days = {1, 3};
    auto once = ScanTask(2, 1, 4);
    once.DateOfTask = Seconds(Utc(7, 0, 0));
    once.TimeOfTask = Seconds(Utc(1, 8, 15));
    auto daily = ScanTask(3, 2, 1);
    daily.TimeOfTask = Seconds(Utc(1, 23, 59));
    auto noPaths = ScanTask(4, 2, 3);
    noPaths.TaskId = u"none";
    const std::vector<Case> cases{
        {"weekly on Monday 10:30", weekly, Utc(5, 10, 30), {4}},
        {"weekly a minute late", weekly, Utc(5, 10, 31), {}},
        {"weekly on Tuesday", weekly, Utc(6, 10, 30), {}},
        {"once on its day", once, Utc(7, 8, 15), {5}},
        {"once on another day", once, Utc(8, 8, 15), {}},
        {"daily removable-drive scan of its paths", daily, Utc(9, 23, 59), {3}},
        {"custom scan without paths", noPaths, Utc(9, 0, 0), {}},
    };
    for (const Case& c : cases) {
        RecordingHost host;
        host.duties = {c.task};
        RunSchedulerTick(host, c.now);
        std::vector<int32_t> types;
        for (auto [type, time] : host.started) types.push_back(type);
        EXPECT_EQ(types, c.types) << c.what;
        // Started as the task itself, so that it runs with its creator's rights.
        for (int32_t duty : host.startedDuties) EXPECT_EQ(duty, c.task.Id) << c.what;
    }
}

TEST(ScanSchedulerTest, CounterTasksAndRepeatValuesThatDoNotParse) {
    const ScopedZone utc("UTC0");
    RecordingHost host;
    auto every = ScanTask(1, 4, 3);
    every.TaskRepeatValue = u"0";
    auto second = ScanTask(2, 4, 3);
    second.TaskRepeatValue = u"1";
    auto broken = ScanTask(3, 4, 3);
    broken.TaskRepeatValue = u"every hour";
    auto huge = ScanTask(4, 4, 3);
    huge.TaskRepeatValue = u"99999999999999999999";
    host.duties = {every, second, broken, huge};
    std::map<int, int> runs;
    for (int tick = 0; tick < 4; ++tick) {
        host.started.clear();
        RunSchedulerTick(host, Utc(5, 12, tick));
        runs[tick] = static_cast<int>(host.started.size());
    }
    // "0" at every tick, "1" at every second tick; the others never, and the pass goes on.
    EXPECT_EQ(runs, (std::map<int, int>{{0, 1}, {1, 2}, {2, 1}, {3, 2}}));
    EXPECT_EQ(host.duties[2].RepeatedCount, 0);
}

TEST(ScanSchedulerTest, UpdateCounterFiresEveryPeriodAndNeverWhenOff) {
    RecordingHost host;
    ServiceSetTimerSettingsRequest update;
    update.Id = 1;
    update.Type = 2;
    update.Work = 4;
    host.duties = {update};
    for (int tick = 0; tick < 122; ++tick) RunSchedulerTick(host, Utc(5, 0, 0));
    EXPECT_EQ(host.updates, 2);  // ticks 61 and 122
    host.autoUpdate = false;
    for (int tick = 0; tick < 200; ++tick) RunSchedulerTick(host, Utc(5, 0, 0));
    EXPECT_EQ(host.updates, 2);
}

// Tasks set on a client's clock: `time` the instant whose time of day counts, `date` the
// one whose date does.
ServiceSetTimerSettingsRequest Daily(SystemClock::time_point time, int32_t type = 1) {
    ServiceSetTimerSettingsRequest task = ScanTask(1, 2, 4);
    task.Type = type;
    task.TimeOfTask = Seconds(time);
    return task;
}
ServiceSetTimerSettingsRequest Weekly(SystemClock::time_point time, std::vector<int32_t> days,
                                      int32_t type = 1) {
    ServiceSetTimerSettingsRequest task = Daily(time, type);
    task.Work = 3;
    task.Days = std::move(days);
    return task;
}
ServiceSetTimerSettingsRequest Once(SystemClock::time_point date, SystemClock::time_point time,
                                    int32_t type = 1) {
    ServiceSetTimerSettingsRequest task = Daily(time, type);
    task.Work = 1;
    task.DateOfTask = Seconds(date);
    return task;
}

// Every schedule runs at the local date, weekday and time of day it was set for, in zones on
// either side of UTC and off the whole hour, and across the two summer-time changes.
TEST(ScanSchedulerTest, EveryScheduleRunsByTheLocalClockItWasSetOn) {
    constexpr const char* kWest = "<-05>5";
    constexpr const char* kEast = "<+09>-9";
    constexpr const char* kIndia = "<+0530>-5:30";
    // Summer time from the last Sunday of March, 02:00, to the last of October, 03:00.
    constexpr const char* kCentral = "CET-1CEST,M3.5.0,M10.5.0/3";
    constexpr int32_t kUpdate = 2;
    struct Case {
        const char* what;
        const char* zone;
        ServiceSetTimerSettingsRequest task;
        SystemClock::time_point tick;
        bool due;
    };
    const Case cases[] = {
        // Thursday 22:00 west of UTC is Friday 03:00 UTC.
        {"weekly, west, its day", kWest, Weekly(Utc(2, 3, 0), {4}), Utc(9, 3, 0), true},
        {"weekly, west, the UTC day", kWest, Weekly(Utc(2, 3, 0), {4}), Utc(8, 3, 0), false},
        // Thursday 05:00 east of UTC is Wednesday 20:00 UTC.
        {"weekly, east, its day", kEast, Weekly(Utc(1, 20, 0), {4}), Utc(7, 20, 0), true},
        {"weekly, east, the UTC day", kEast, Weekly(Utc(1, 20, 0), {4}), Utc(8, 20, 0), false},
        {"weekly update, east", kEast, Weekly(Utc(1, 20, 0), {4}, kUpdate), Utc(7, 20, 0), true},
        {"Sunday numbered 7", "UTC0", Weekly(Utc(1, 9, 0), {7}), Utc(4, 9, 0), true},
        {"Sunday numbered 0", "UTC0", Weekly(Utc(1, 9, 0), {0}), Utc(4, 9, 0), true},
        // 8 January, 10:00 east of UTC, the date given as its local midnight (7 January, UTC).
        {"once, east, its date", kEast, Once(Utc(7, 15, 0), Utc(1, 1, 0)), Utc(8, 1, 0), true},
        {"once update, east", kEast, Once(Utc(7, 15, 0), Utc(1, 1, 0), kUpdate), Utc(8, 1, 0),
         true},
        {"once, east, a day early", kEast, Once(Utc(7, 15, 0), Utc(1, 1, 0)), Utc(7, 1, 0), false},
        {"daily, half-hour zone", kIndia, Daily(Utc(1, 15, 15)), Utc(9, 15, 15), true},
        // Set in January for 08:00 (07:00 UTC); in July 08:00 is 06:00 UTC.
        {"summer, 08:00", kCentral, Daily(Utc(1, 7, 0)), Utc(2026, 7, 2, 6, 0), true},
        {"summer, 07:00 UTC", kCentral, Daily(Utc(1, 7, 0)), Utc(2026, 7, 2, 7, 0), false},
        {"summer update", kCentral, Daily(Utc(1, 7, 0), kUpdate), Utc(2026, 7, 2, 6, 0), true},
        {"summer, weekly", kCentral, Weekly(Utc(1, 7, 0), {4}), Utc(2026, 7, 2, 6, 0), true},
        // 29 March: 02:00 becomes 03:00 (01:00 UTC); a task set for 02:30 runs at 03:00.
        {"skipped 02:30", kCentral, Daily(Utc(1, 1, 30)), Utc(2026, 3, 29, 1, 0), true},
        {"skipped 02:30 at 03:01", kCentral, Daily(Utc(1, 1, 30)), Utc(2026, 3, 29, 1, 1), false},
        {"03:00 at the change", kCentral, Daily(Utc(1, 2, 0)), Utc(2026, 3, 29, 1, 0), true},
        // 25 October: 03:00 becomes 02:00 (01:00 UTC); 02:30 comes twice, the task runs once.
        {"the first 02:30", kCentral, Daily(Utc(1, 1, 30)), Utc(2026, 10, 25, 0, 30), true},
        {"the second 02:30", kCentral, Daily(Utc(1, 1, 30)), Utc(2026, 10, 25, 1, 30), false},
        {"03:30 after the change", kCentral, Daily(Utc(1, 2, 30)), Utc(2026, 10, 25, 2, 30), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ScopedZone zone(c.zone);
        RecordingHost host;
        host.duties = {c.task};
        RunSchedulerTick(host, c.tick);
        EXPECT_EQ(static_cast<int>(host.started.size()) + host.updates, c.due ? 1 : 0);
    }
}

// The machine's clock waits for its instant, or for a wake of a scheduler that stops,
// without waking meanwhile (a timer the kernel gives up when the clock is set).
TEST(ScanSchedulerTest, TheMachinesClockWaitsForItsInstantOrAStop) {
    const auto clock = Velnor::Scans::MakeSystemSchedulerClock();
    const SystemClock::time_point when = clock->Now() + std::chrono::milliseconds(50);
    clock->WaitUntil(when, [] { return false; });
    EXPECT_GE(clock->Now(), when);

    std::atomic<bool> stopping{false};
    std::thread stopper([&] {
        stopping = true;
        clock->Wake();
    });
    clock->WaitUntil(clock->Now() + std::chrono::hours(1), [&] { return stopping.load(); });
    stopper.join();
}

}  // namespace

// ---- The scheduler's own thread ----------------------------------------------------------

// A clock the test sets.
class SetClock final : public Velnor::Scans::SchedulerClock {
  public:
    explicit SetClock(SystemClock::time_point now) : now_(now) {}
    void Set(SystemClock::time_point now) {
        std::lock_guard hold(lock_);
        now_ = now;
        changed_.notify_all();
    }
    SystemClock::time_point Now() override {
        std::lock_guard hold(lock_);
        return now_;
    }
    void WaitUntil(SystemClock::time_point when, const std::function<bool()>& stopping) override {
        std::unique_lock hold(lock_);
        changed_.wait(hold, [&] { return stopping() || now_ >= when; });
    }
    void Wake() override {
        std::lock_guard hold(lock_);
        changed_.notify_all();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    SystemClock::time_point now_;
};

// The recording host under a lock, for the scheduler's thread; tells of each start.
class LockedHost final : public RecordingHost {
  public:
    std::vector<int32_t> Started(size_t count) {
        std::unique_lock hold(lock_);
        started_.wait_for(hold, std::chrono::seconds(30),
                          [&] { return startedDuties.size() >= count; });
        return startedDuties;
    }
    std::vector<ServiceSetTimerSettingsRequest> Duties() override {
        std::lock_guard hold(lock_);
        if (std::exchange(failNextPass, false)) throw std::runtime_error("database is locked");
        return RecordingHost::Duties();
    }
    void StoreRepeatedCount(int32_t id, int32_t count) override {
        std::lock_guard hold(lock_);
        RecordingHost::StoreRepeatedCount(id, count);
    }
    void StartScan(int32_t duty, int32_t type, std::vector<std::u16string> paths,
                   uint64_t fileTime) override {
        std::lock_guard hold(lock_);
        RecordingHost::StartScan(duty, type, std::move(paths), fileTime);
        started_.notify_all();
    }

    bool failNextPass = false;  // set before the scheduler's thread reads the tasks

  private:
    std::mutex lock_;
    std::condition_variable started_;
};

// Nothing runs while the service starts; once started, the scheduler handles the minute it
// was made in and each one start-up took, once each, then goes on with the clock.
TEST(ScanSchedulerTest, TheMinutesStartUpTookRunOnceItHasEnded) {
    ScopedZone zone("UTC0");
    LockedHost locked;
    locked.autoUpdate = false;
    for (int32_t minute : {0, 1, 3}) {
        ServiceSetTimerSettingsRequest daily = ScanTask(minute + 1, 2, 3);
        daily.TimeOfTask = Seconds(Utc(5, 8, minute));
        locked.duties.push_back(daily);
    }
    auto clock = std::make_unique<SetClock>(Utc(5, 8, 0) + std::chrono::seconds(30));
    SetClock& time = *clock;
    auto scheduler = Velnor::Scans::MakeScanScheduler(locked, std::move(clock));
    time.Set(Utc(5, 8, 2) + std::chrono::seconds(10));  // start-up took two minutes
    EXPECT_TRUE(locked.Started(0).empty());
    scheduler->Start();
    EXPECT_EQ(locked.Started(2), (std::vector<int32_t>{1, 2}));
    time.Set(Utc(5, 8, 3) + std::chrono::seconds(1));
    EXPECT_EQ(locked.Started(3), (std::vector<int32_t>{1, 2, 4}));
    scheduler.reset();
    EXPECT_EQ(locked.Started(3).size(), 3u);
}

// A pass that fails (the tasks cannot be read) loses its minute and says so in the service's
// log; the next minute is handled as any other.
TEST(ScanSchedulerTest, AFailingPassIsLoggedAndTheNextMinuteRuns) {
    ScopedZone zone("UTC0");
    LockedHost locked;
    locked.autoUpdate = false;
    locked.failNextPass = true;
    for (int32_t minute : {0, 1}) {
        ServiceSetTimerSettingsRequest daily = ScanTask(minute + 1, 2, 3);
        daily.TimeOfTask = Seconds(Utc(5, 8, minute));
        locked.duties.push_back(daily);
    }
    std::mutex lock;
    std::condition_variable logged;
    std::vector<std::string> lines;
    platform::eventlog::SetObserver([&](std::string_view source, platform::eventlog::Level, std::string_view text) {
        std::lock_guard hold(lock);
        lines.push_back(std::string(source) + ": " + std::string(text));
        logged.notify_all();
    });
    auto clock = std::make_unique<SetClock>(Utc(5, 8, 0) + std::chrono::seconds(30));
    SetClock& time = *clock;
    auto scheduler = Velnor::Scans::MakeScanScheduler(locked, std::move(clock));
    scheduler->Start();
    {
        std::unique_lock hold(lock);
        ASSERT_TRUE(logged.wait_for(hold, std::chrono::seconds(30), [&] { return !lines.empty(); }));
        EXPECT_EQ(lines, std::vector<std::string>{
                             "VelnorEvent: The pass over the scheduled tasks of 2026-01-05 08:00 UTC failed: "
                             "database is locked"});
    }
    time.Set(Utc(5, 8, 1) + std::chrono::seconds(1));
    EXPECT_EQ(locked.Started(1), std::vector<int32_t>{2});
    scheduler.reset();
    platform::eventlog::SetObserver({});
}
