// Scheduled tasks of the running service keep what a client is told: a task changed by
// request 34 is stored (row, paths, creator), listed as it runs, kept through a restart and
// run on its new paths under its name; a task due in the minute the service starts runs
// once start-up has ended, once. The scheduler reads its clock from a file the test moves
// (a hook of test builds), in a zone of the test's (UTC).
#include "ipc/testing/service_session.h"

namespace {

using namespace service_session;

class ScheduledTasksTest : public DispatcherTestWithSignatures {
  protected:
    ScheduledTasksTest() : DispatcherTestWithSignatures(VELNOR_DEFAULT_SIGNATURES) {}

    void BeforeServiceStart() override {
        DispatcherTestWithSignatures::BeforeServiceStart();
        clock_ = root_ + "/clock";
        SetClock(kClockStart);
        ::setenv("VELNOR_SCHEDULER_CLOCK_FILE", clock_.c_str(), 1);
        ::setenv("TZ", "UTC0", 1);
        // One file in the first folder, three in the second: a scan's count tells which.
        for (const auto& [folder, files] : {std::pair{"first", 1}, std::pair{"second", 3}}) {
            fs::create_directories(root_ + "/" + folder);
            for (int i = 0; i < files; ++i)
                std::ofstream(root_ + "/" + folder + "/" + std::to_string(i) + ".txt") << "nothing to see\n";
        }
    }
    void TearDown() override {
        DispatcherTestWithSignatures::TearDown();
        ::unsetenv("VELNOR_SCHEDULER_CLOCK_FILE");
        ::unsetenv("TZ");
    }

    void SetClock(int64_t seconds) {
        std::ofstream(clock_ + ".next") << seconds << "\n";
        fs::rename(clock_ + ".next", clock_);
    }
    std::u16string Folder(const char* name) const { return platform::FromUtf8(root_ + "/" + name); }

    std::vector<ServiceSetTimerSettingsRequest> Tasks(Client& client) {
        auto tasks = client.Response<ServiceTimerDutiesResponse>(Simple(RK::GetScheduledScans));
        return tasks ? tasks->Tasks : std::vector<ServiceSetTimerSettingsRequest>{};
    }
    std::optional<ServiceSetTimerSettingsRequest> Task(Client& client, const std::u16string& name) {
        for (const ServiceSetTimerSettingsRequest& task : Tasks(client))
            if (task.TaskName == name) return task;
        return std::nullopt;
    }
    // The default update task's tick counter: it moves once each minute the scheduler
    // handles while automatic updates are on.
    int32_t Ticks(Client& client) {
        auto task = Task(client, u"Global Update");
        return task ? task->RepeatedCount : -1;
    }
    // Moves the clock a minute on and waits until the scheduler has handled that minute.
    void NextMinute(Client& client) {
        const int32_t before = Ticks(client);
        minute_ += 1;
        SetClock(kClockStart + 60 * minute_);
        ASSERT_TRUE(Eventually([&] { return Ticks(client) != before; }, std::chrono::seconds(30)))
            << ServiceLog();
    }
    void CountTicks(Client& client) {
        ServiceAutoUpdateFeatures features;
        features.IsAutoUpdateEnable = true;
        features.UpdatePeriod = 24;  // no update comes due within the test
        ASSERT_TRUE(client.Ask(With<RK::SetAutoUpdateFeatures>(features)));
    }
    std::string ScanLogsNamed(const std::string& name) {
        return Count("ScanLogs WHERE TaskName = '" + name + "'");
    }

    // 2026-01-01 00:00:30 UTC.
    static constexpr int64_t kClockStart = 1767225630;
    std::string clock_;
    int minute_ = 0;
};

TEST_F(ScheduledTasksTest, AChangedTaskIsStoredListedAsItRunsAndRunsOnItsNewPathsAfterARestart) {
    Client client;
    ASSERT_TRUE(client.Connect());
    ServiceSetTimerSettingsRequest task;
    task.Type = 1;
    task.ScanType = 3;  // a custom scan of its paths
    task.Work = 2;      // daily
    task.TaskName = u"first";
    task.TimeOfTask = kClockStart + 120;
    task.CustomScanPaths = {Folder("first")};
    ASSERT_TRUE(client.Ask(With<RK::SaveScheduledScan>(task)));
    const auto stored = Task(client, u"first");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->CustomScanPaths, task.CustomScanPaths);

    // Changed by its Id (the client names no GUID): stored whole, row, paths and creator.
    task.Id = stored->Id;
    task.TaskName = u"second";
    task.TimeOfTask = kClockStart + 180;
    task.CustomScanPaths = {Folder("second")};
    ASSERT_TRUE(client.Ask(With<RK::SaveScheduledScan>(task)));
    const std::string row = "(SELECT TaskId FROM TimerDuty WHERE Id = " + std::to_string(task.Id) + ")";
    EXPECT_EQ(QueryText(Database(), "SELECT TaskName FROM TimerDuty WHERE Id = " + std::to_string(task.Id)),
              "second");
    EXPECT_EQ(QueryText(Database(), "SELECT group_concat(FileName) FROM TimerDutyCustomScan WHERE Id = " + row),
              root_ + "/second");
    EXPECT_EQ(QueryText(Database(), "SELECT Uid FROM TimerDutyOwners WHERE TaskId = " + row), "0");
    EXPECT_EQ(Count("TimerDuty"), "2");  // with the default update task

    ::kill(runner_, SIGTERM);
    WaitServiceEnded();
    StartService();
    WaitForDaemons();
    Client again;
    ASSERT_TRUE(again.Connect());
    ASSERT_TRUE(SignaturesLoaded(again)) << ServiceLog();
    ASSERT_TRUE(again.Synchronize());
    EXPECT_FALSE(Task(again, u"first"));
    const auto kept = Task(again, u"second");
    ASSERT_TRUE(kept) << ServiceLog();
    EXPECT_EQ(kept->Id, task.Id);
    EXPECT_EQ(kept->TimeOfTask, task.TimeOfTask);
    EXPECT_EQ(kept->CustomScanPaths, task.CustomScanPaths);

    // Its minute: a scan of the new paths (three files) under its name, its scan log named
    // too.
    SetClock(kClockStart + 180);
    int64_t id = 0;
    int64_t scanned = -1;
    again.EventsUntil(
        [&](const ServiceEvent& e) {
            if (auto begin = e.ArgumentAs<ServiceTaskBeginEventArgument>();
                e.Kind == EK::TaskBegin && begin && begin->TaskName == u"second")
                id = begin->TaskId;
            auto end = e.ArgumentAs<ServiceScanTaskEndArgument>();
            if (e.Kind == EK::TaskEnd && end && id != 0 && end->TaskId == id)
                scanned = end->ScannedObjectCount;
            return scanned >= 0;
        },
        std::chrono::seconds(60));
    ASSERT_NE(id, 0) << ServiceLog();
    EXPECT_EQ(scanned, 3);
    EXPECT_EQ(QueryText(Database(), "SELECT TaskName FROM ScanLogs WHERE TaskId = " + std::to_string(id)),
              "second");
}

// A task stored for the minute the service starts in.
class TaskDueAtStartTest : public ScheduledTasksTest {
  protected:
    void BeforeServiceStart() override {
        ScheduledTasksTest::BeforeServiceStart();
        ASSERT_TRUE(ExecuteSql(
            Database(),
            "INSERT INTO TimerDuty (ScanType, TaskName, Work, Location, DateOfTask, TimeOfTask, "
            "IsNotWorking, TaskRepeatValue, Days, TaskTimeInterval, RepeatedCount, TaskId, Type) "
            "VALUES (3, 'at start', 2, 0, 0, " + std::to_string(kClockStart) +
                ", 0, '', '', '', 0, 'due-at-start', 1);"
                "INSERT INTO TimerDutyCustomScan (Id, FileName) VALUES ('due-at-start', '" +
                root_ + "/first');"
                "INSERT INTO TimerDutyOwners (TaskId, Uid, Gid) VALUES ('due-at-start', 0, 0);"));
    }
};

TEST_F(TaskDueAtStartTest, RunsOnceStartUpHasEnded) {
    ASSERT_TRUE(Eventually([&] { return ScanLogsNamed("at start") == "1"; }, std::chrono::seconds(60)))
        << ServiceLog();
    Client client;
    ASSERT_TRUE(client.Connect());
    CountTicks(client);
    for (int i = 0; i < 2; ++i) NextMinute(client);
    EXPECT_EQ(ScanLogsNamed("at start"), "1");
}

}  // namespace
