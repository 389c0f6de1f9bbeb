// One scheduler pass over the scheduled tasks, against a recording host.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

#include "velnor/protection/scan_scheduler.h"

namespace {

using Velnor::Protection::RunSchedulerTick;
using SystemClock = std::chrono::system_clock;

class RecordingHost final : public ScheduleHost {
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

// 2026-01-05 is a Monday.
SystemClock::time_point Utc(int day, int hour, int minute) {
    std::tm at{};
    at.tm_year = 126;
    at.tm_mon = 0;
    at.tm_mday = day;
    at.tm_hour = hour;
    at.tm_min = minute;
    return SystemClock::from_time_t(::timegm(&at));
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

// A daily update task is due at the local time of day of its TimeOfTask, in zones on either
// side of UTC and off the whole hour.
TEST(ScanSchedulerTest, DailyUpdateFiresAtItsLocalTimeInEveryZone) {
    const char* before = std::getenv("TZ");
    const std::string saved = before != nullptr ? before : "";
    ServiceSetTimerSettingsRequest daily;
    daily.Id = 7;
    daily.Type = 2;
    daily.Work = 2;
    daily.TimeOfTask = Seconds(Utc(1, 20, 45));  // the instant the task was set for
    for (const char* zone : {"UTC0", "<-05>5", "<-10>10", "<+09>-9", "<+0530>-5:30"}) {
        SCOPED_TRACE(zone);
        ::setenv("TZ", zone, 1);
        ::tzset();
        RecordingHost host;
        host.duties = {daily};
        RunSchedulerTick(host, Utc(9, 20, 44));
        EXPECT_EQ(host.updates, 0);
        RunSchedulerTick(host, Utc(9, 20, 45));
        EXPECT_EQ(host.updates, 1);
        RunSchedulerTick(host, Utc(9, 20, 46));
        EXPECT_EQ(host.updates, 1);
    }
    if (before != nullptr) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

}  // namespace
