// The scan worker in the real service, run as root through the runner on the bundled
// signature set plus a generated main set: custom, quick and full scans over the service's
// sockets, their events, scan logs and details, pause, resume and stop, and the quarantine
// of what a custom scan detects.
#include "platform/testing/entry_point.h"
#include "support/scan_worker_session.h"

namespace {

using namespace scan_worker_session;

TEST_F(ScanWorkerTest, CustomScanReportsDetectionsLogsAndEndsOnce) {
    const fs::path tree = fs::path(work_) / "tree";
    fs::create_directories(tree / "many");
    Put(tree / "eicar.com", kEicar);
    Put(tree / "harmless.txt", kHarmless);
    Put(tree / "two.zip", StoredZip({{"first.com", kEicar}, {"second.com", kEicar}}));
    ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0644), 0);
    const fs::path outside = fs::path(work_) / "outside.com";
    Put(outside, kEicar);
    const std::string outsideBefore = Slurp(outside);
    struct stat before {};
    ::stat(outside.c_str(), &before);
    fs::create_symlink(outside, tree / "link.com");
    for (int i = 0; i < 10000; ++i) {
        Put(tree / "many" / ("f" + std::to_string(i)), "small file " + std::to_string(i));
    }

    const auto started = std::chrono::steady_clock::now();
    const int64_t id = Start(RK::ScanFiles, {tree.string()});
    ASSERT_NE(id, 0);
    std::vector<ServiceEvent> events = UntilEnd(id, std::chrono::seconds(600));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().Kind, EK::TaskBegin);

    std::map<std::string, std::string> detections;
    int throttled = 0;
    int ends = 0;
    // The progress the file ends tell: never back, and the whole at the last one, which
    // comes before the task's end even when the interval held it back.
    std::vector<int64_t> progress;
    bool lastBeforeEnd = false;
    for (const ServiceEvent& event : events) {
        if (event.Kind == EK::TaskEnd) {
            ++ends;
            lastBeforeEnd = !progress.empty();
        }
        if (event.Kind == EK::FileBegin) ++throttled;
        if (event.Kind == EK::FileEnd) {
            auto end = event.ArgumentAs<ServiceFileEndEventArgument>();
            progress.push_back(end->Progress);
            EXPECT_EQ(end->MaxProgress, 10000);
            if (end->IsInfected) {
                detections[platform::ToUtf8(end->Path)] = platform::ToUtf8(end->ThreatName);
            } else {
                ++throttled;
            }
        }
    }
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(lastBeforeEnd);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 10000);
    // Each kind of file event at most ten a second (and one more at each edge).
    EXPECT_LE(throttled, 2 * (static_cast<int>(seconds * 10) + 2)) << seconds << " s";

    const std::string zip = (tree / "two.zip").string();
    EXPECT_EQ(detections.size(), 4u);
    EXPECT_TRUE(detections.contains((tree / "eicar.com").string()));
    EXPECT_EQ(detections[(tree / "harmless.txt").string()], "Test.Harmless.Entry");
    EXPECT_TRUE(detections.contains(zip + " -> first.com"));
    EXPECT_TRUE(detections.contains(zip + " -> second.com"));
    EXPECT_FALSE(detections.contains((tree / "link.com").string()));
    EXPECT_FALSE(detections.contains(outside.string()));
    for (const auto& [path, name] : detections) EXPECT_FALSE(name.empty()) << path;

    auto end = events.back().ArgumentAs<ServiceScanTaskEndArgument>();
    const std::string where = " FROM ScanLogs WHERE TaskId = " + std::to_string(id);
    EXPECT_EQ(std::to_string(end->ScannedObjectCount), Row("SELECT ScannedObjectsCount" + where));
    EXPECT_EQ(std::to_string(end->InfectedObjectCount), Row("SELECT InfectedObjectsCount" + where));
    EXPECT_EQ(end->InfectedObjectCount, 4);
    // The tree's regular files: three, the archive, ten thousand.
    EXPECT_EQ(end->ScannedObjectCount, 10003);
    EXPECT_EQ(Row("SELECT TaskName" + where), "test scan");
    EXPECT_EQ(std::to_string(end->StartTime), Row("SELECT StartDate" + where));
    // It ran to its end, and its end and its log say so.
    EXPECT_EQ(end->EndState, ScanEndFinished);
    EXPECT_EQ(Row("SELECT EndState" + where), "0");

    const std::string details = " FROM ScanLogDetails WHERE TaskId = " + std::to_string(id);
    EXPECT_EQ(Row("SELECT COUNT(*)" + details), "4");
    EXPECT_EQ(Row("SELECT COUNT(*)" + details + " AND length(Fingerprint) = 32 AND Size > 0"),
              "4");

    // The link's target was neither scanned nor touched.
    struct stat after {};
    ::stat(outside.c_str(), &after);
    EXPECT_EQ(Slurp(outside), outsideBefore);
    EXPECT_EQ(before.st_atim.tv_sec, after.st_atim.tv_sec);
    EXPECT_EQ(before.st_atim.tv_nsec, after.st_atim.tv_nsec);
}

TEST_F(ScanWorkerTest, CustomScanQuarantinesTheTestFileAndRestoreBringsItBack) {
    const fs::path tree = fs::path(work_) / "quarantined";
    fs::create_directories(tree);
    const fs::path file = tree / "detection-test.txt";
    fs::copy_file(std::string(VELNOR_SOURCE_DIR) + "/engine/scanning/defaults/detection-test.txt",
                  file);
    const std::string bytes = Slurp(file);
    ::chmod(file.c_str(), 0640);
    const timespec times[2] = {{0, UTIME_OMIT}, {1'500'000'000, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    SuggestAction(0);

    const int64_t id = Start(RK::ScanFiles, {tree.string()});
    std::string quarantineId;
    for (const ServiceEvent& event : UntilEnd(id, std::chrono::seconds(120))) {
        if (event.Kind != EK::FileEnd) continue;
        auto end = event.ArgumentAs<ServiceFileEndEventArgument>();
        if (end->IsInfected && platform::ToUtf8(end->Path) == file.string()) {
            quarantineId = platform::ToUtf8(end->QuarantineId);
            EXPECT_EQ(end->Action, 0);
        }
    }
    ASSERT_EQ(quarantineId.size(), 36u) << "no detection with a quarantine Id";
    ASSERT_TRUE(Eventually([&] { return !fs::exists(file); }, std::chrono::seconds(30)))
        << "the original was not deleted";

    // One archive named by the Id, listed without a password (headers in the clear), its
    // data encrypted, holding the file's bytes under its path less its folder.
    const fs::path quarantine = fs::path(root_) / "var/lib/VELNOR/Granite/Quarantine";
    const fs::path archive = quarantine / (quarantineId + "kqf.7z");
    ASSERT_TRUE(fs::exists(archive));
    // The record of the original's deletion goes just after the original.
    EXPECT_TRUE(Eventually([&] { return CountEntries(quarantine.string()) == 1; },
                           std::chrono::seconds(30)));
    const std::string listing = testing_support::RunCommand("7z l -slt '" + archive.string() + "' 2>&1");
    EXPECT_NE(listing.find("7zAES"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Path = /detection-test.txt"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("Wrong password"), std::string::npos) << listing;
    EXPECT_EQ(testing_support::RunCommand("7z x -so -p'Qorvin-Plendrax@4836' '" + archive.string() +
                                          "' 2>/dev/null"),
              bytes);
    EXPECT_EQ(Row("SELECT Name FROM Quarantine WHERE Id = '" + quarantineId + "'"), file.string());
    EXPECT_EQ(Row("SELECT COUNT(*) FROM Quarantine"), "1");
    EXPECT_EQ(Row("SELECT QuarantineId FROM ScanLogDetails WHERE TaskId = " + std::to_string(id)),
              quarantineId);

    // Restore in place: the same bytes, mode and modification time; archive and row gone,
    // one exclusion added.
    ServiceIdListActionRequest restore;
    restore.Ids = {platform::FromUtf8(quarantineId)};
    ASSERT_TRUE(client_.Ask(With<RK::RestoreQuarantineItems>(restore)));
    EXPECT_EQ(Slurp(file), bytes);
    struct stat restored {};
    ASSERT_EQ(::stat(file.c_str(), &restored), 0);
    EXPECT_EQ(restored.st_mode & 07777, 0640u);
    EXPECT_EQ(restored.st_mtim.tv_sec, 1'500'000'000);
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_EQ(Row("SELECT COUNT(*) FROM Quarantine"), "0");
    EXPECT_EQ(Row("SELECT COUNT(*) FROM WhiteList WHERE WayOfAdding = 2"), "1");

    // The restored file is excluded from now on: the next scan of its folder leaves it.
    EXPECT_TRUE(InfectedUntilEnd(Start(RK::ScanFiles, {tree.string()})).empty());
    EXPECT_EQ(Slurp(file), bytes);
    EXPECT_EQ(Row("SELECT COUNT(*) FROM Quarantine"), "0");
}

// A detection inside an archive is acted on through the file on disk that holds it: the
// archive, once for all its infected members, as the suggested action says; a quarantine Id
// travels only with an archive that was quarantined.
TEST_F(ScanWorkerTest, ADetectionInAnArchiveActsOnTheArchive) {
    const struct {
        const char* name;
        int32_t action;
        bool quarantineOn;
        int32_t rowAction;  // what the rows say was done
        bool zipStays;
    } cases[] = {
        {"quarantine", 0, true, 0, false},
        {"quarantine switched off", 0, false, 4, true},
        {"delete", 1, true, 1, false},
        {"leave", 2, true, 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tree = fs::path(work_) / (std::string("zip-") + std::to_string(c.action) +
                                                 (c.quarantineOn ? "" : "-off"));
        fs::create_directories(tree);
        const fs::path zip = tree / "two.zip";
        // An archive of its own each time: a restored content is excluded wherever it lies.
        const std::string zipBytes = StoredZip(
            {{"first.com", kEicar}, {"readme.txt", c.name}, {"second.com", kEicar}});
        Put(zip, zipBytes);
        SuggestAction(c.action);
        ASSERT_TRUE(client_.Ask(
            Simple(c.quarantineOn ? RK::EnableQuarantine : RK::DisableQuarantine)));
        const int64_t id = Start(RK::ScanFiles, {tree.string()});
        const auto infected = InfectedUntilEnd(id);
        ASSERT_EQ(infected.size(), 2u);
        const std::string first = zip.string() + " -> first.com";
        ASSERT_TRUE(infected.contains(first));
        ASSERT_TRUE(infected.contains(zip.string() + " -> second.com"));
        const std::u16string quarantineId = infected.at(first)->QuarantineId;
        for (const auto& [path, end] : infected) {
            EXPECT_EQ(end->QuarantineId, quarantineId) << path;
            EXPECT_EQ(end->Action, c.rowAction) << path;
        }
        // Both rows name the archive, the file that was acted on.
        const std::string details = " FROM ScanLogDetails WHERE TaskId = " + std::to_string(id);
        EXPECT_EQ(Row("SELECT COUNT(*)" + details + " AND FileName = '" + zip.string() + "'"), "2");
        EXPECT_EQ(Row("SELECT COUNT(DISTINCT Action)" + details), "1");
        EXPECT_EQ(Row("SELECT Action" + details + " LIMIT 1"), std::to_string(c.rowAction));
        EXPECT_EQ(Row("SELECT COUNT(*)" + details + " AND QuarantineId = '" +
                      platform::ToUtf8(quarantineId) + "'"),
                  "2");
        if (c.zipStays) {
            EXPECT_TRUE(quarantineId.empty());
            EXPECT_EQ(Slurp(zip), zipBytes);
        } else {
            EXPECT_TRUE(Eventually([&] { return !fs::exists(zip); }, std::chrono::seconds(30)));
        }
        if (c.rowAction != 0) continue;

        // Quarantined: one item, the archive, under its own path, which restore brings back
        // byte for byte.
        ASSERT_EQ(quarantineId.size(), 36u);
        EXPECT_EQ(Row("SELECT Name FROM Quarantine WHERE Id = '" + platform::ToUtf8(quarantineId) +
                      "'"),
                  zip.string());
        ServiceIdListActionRequest restore;
        restore.Ids = {quarantineId};
        ASSERT_TRUE(client_.Ask(With<RK::RestoreQuarantineItems>(restore)));
        EXPECT_EQ(Slurp(zip), zipBytes);
        EXPECT_EQ(Row("SELECT COUNT(*) FROM Quarantine WHERE Id = '" +
                      platform::ToUtf8(quarantineId) + "'"),
                  "0");
    }
    ASSERT_TRUE(client_.Ask(Simple(RK::EnableQuarantine)));
}

TEST_F(ScanWorkerTest, PauseResumeStopThenOneFullAndOneQuickScan) {
    const fs::path tree = fs::path(work_) / "big";
    fs::create_directories(tree);
    for (int i = 0; i < 3000; ++i) Put(tree / ("f" + std::to_string(i)), std::to_string(i));

    const int64_t id = Start(RK::ScanFiles, {tree.string()});
    Manage(RK::PauseResumeScanTask, id, true);
    Manage(RK::PauseResumeScanTask, id, false);
    Manage(RK::PauseResumeScanTask, id, true);
    // Stopped while paused: it ends once, at once.
    Manage(RK::StopScanTask, id);
    std::vector<ServiceEvent> events = UntilEnd(id, std::chrono::seconds(60));
    std::vector<bool> pauses;
    int ends = 0;
    for (const ServiceEvent& event : events) ends += event.Kind == EK::TaskEnd ? 1 : 0;
    EXPECT_EQ(ends, 1);
    EXPECT_LT(events.back().ArgumentAs<ServiceScanTaskEndArgument>()->ScannedObjectCount, 3000);
    const std::string where = " FROM ScanLogs WHERE TaskId = " + std::to_string(id);
    EXPECT_EQ(Row("SELECT ScannedObjectsCount" + where),
              std::to_string(events.back().ArgumentAs<ServiceScanTaskEndArgument>()
                                 ->ScannedObjectCount));
    // Stopped before its end: its end and its log say so.
    EXPECT_EQ(events.back().ArgumentAs<ServiceScanTaskEndArgument>()->EndState, ScanEndStopped);
    EXPECT_EQ(Row("SELECT EndState" + where), std::to_string(ScanEndStopped));

    // One full scan runs (held paused); a second is refused, a quick scan starts.
    const int64_t full = Start(RK::FullScan);
    Manage(RK::PauseResumeScanTask, full, true);
    const int64_t second = Start(RK::FullScan);
    const int64_t quick = Start(RK::QuickScan);
    std::set<int64_t> begun, ended;
    // The quick scan walks the machine: it is stopped once it has begun, since a task stopped
    // before a worker takes it up ends without ever beginning.
    client_.EventsUntil(
        [&](const ServiceEvent& event) {
            if (event.Kind == EK::TaskBegin) begun.insert(TaskOf(event));
            if (event.Kind == EK::TaskEnd) ended.insert(TaskOf(event));
            return begun.contains(full) && begun.contains(quick);
        },
        std::chrono::seconds(120));
    Manage(RK::StopScanTask, quick);
    Manage(RK::StopScanTask, full);
    client_.EventsUntil(
        [&](const ServiceEvent& event) {
            if (event.Kind == EK::TaskBegin) begun.insert(TaskOf(event));
            if (event.Kind == EK::TaskEnd) ended.insert(TaskOf(event));
            return ended.contains(full) && ended.contains(quick);
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(begun.contains(full));
    EXPECT_TRUE(begun.contains(quick));
    EXPECT_FALSE(begun.contains(second));
    EXPECT_EQ(Row("SELECT COUNT(*) FROM ScanLogs WHERE TaskId = " + std::to_string(second)), "0");
}

TEST_F(ScanWorkerTest, QuickScanFindsAMappedImageAlsoOnceUnlinked) {
    const fs::path image = fs::path(work_) / "libmapped.so";
    Put(image, kEicar + std::string(4096, '\0'), 0755);
    const MappedImages running({image});
    ASSERT_TRUE(running.Mapped());
    auto detected = [&](const std::string& expected) {
        const int64_t id = Start(RK::QuickScan);
        std::set<std::string> paths;
        for (const ServiceEvent& event : UntilEnd(id, std::chrono::seconds(600))) {
            if (event.Kind != EK::FileEnd) continue;
            auto end = event.ArgumentAs<ServiceFileEndEventArgument>();
            if (end->IsInfected) paths.insert(platform::ToUtf8(end->Path));
        }
        for (const std::string& path : paths) {
            if (path.find(expected) != std::string::npos) return true;
        }
        ADD_FAILURE() << "no detection of " << expected;
        return false;
    };
    EXPECT_TRUE(detected(image.string()));
    fs::remove(image);
    EXPECT_TRUE(detected("/proc/" + std::to_string(running.Pid()) + "/map_files/"));
}

// Set in the environment of the copy of this program that runs as an ordinary user: the
// tree it asks the service to scan.
constexpr const char* kOrdinaryUserTree = "VELNOR_SCANWORK_ORDINARY_USER_TREE";

TEST_F(ScanWorkerTest, AnOrdinaryUserGetsNoVerdictForAFileItCannotRead) {
    const fs::path tree = fs::path(work_) / "mixed";
    fs::create_directories(tree);
    Put(tree / "readable.com", kEicar, 0644);
    Put(tree / "secret.com", kEicar, 0600);
    // The user's side runs in a copy of this program (ScanWorkerOrdinaryUser below): this
    // process has the client's threads, so a forked child must execute at once.
    testing_support::SpawnOptions options;
    options.environment = {{kOrdinaryUserTree, tree.string()}};
    options.uid = 65534;
    options.gid = 65534;
    const testing_support::RunResult user = testing_support::RunToEnd(
        testing_support::EntryPointCommand("ScanWorkerOrdinaryUser.*", options), options);
    EXPECT_EQ(user.status, 0) << user.output;
    EXPECT_NE(user.output.find("[  PASSED  ] 1 test"), std::string::npos) << user.output;
}

// The ordinary user's side of the test above, run by it.
ENTRY_POINT(ScanWorkerOrdinaryUser, ScansATreeAndGetsVerdictsOnlyForWhatItCanRead) {
    const char* tree = std::getenv(kOrdinaryUserTree);
    ASSERT_NE(tree, nullptr);
    Client client;
    ASSERT_TRUE(client.Connect()) << "no session";
    ServiceScanFilesRequest request;
    request.Paths = {platform::FromUtf8(tree)};
    auto reply = client.Response<ServiceScanTaskResponse>(With<RK::ScanFiles>(request));
    ASSERT_TRUE(reply) << "no task";
    std::set<std::string> infected;
    bool ended = false;
    client.EventsUntil(
        [&](const ServiceEvent& event) {
            if (TaskOf(event) != reply->TaskId) return false;
            if (event.Kind == EK::FileEnd) {
                auto end = event.ArgumentAs<ServiceFileEndEventArgument>();
                if (end->IsInfected) infected.insert(platform::ToUtf8(end->Path));
            }
            ended = event.Kind == EK::TaskEnd;
            return ended;
        },
        std::chrono::seconds(120));
    ASSERT_TRUE(ended) << "no end";
    EXPECT_EQ(infected, std::set<std::string>{(fs::path(tree) / "readable.com").string()});
}

class ScheduledScanTest : public ScanWorkerTest {
  protected:
    // Saves `task` as a scheduled custom scan of a folder that holds the test file, moves
    // the service's clock to `at` and follows the custom scan that starts: its id (0 when
    // none started within a minute) and whether it found the file.
    std::pair<int64_t, bool> RunScheduledScan(ServiceSetTimerSettingsRequest task, int64_t at) {
        const fs::path tree = fs::path(work_) / "scheduled";
        fs::create_directories(tree);
        Put(tree / "eicar.com", kEicar);
        task.Type = 1;
        task.ScanType = 3;  // custom
        task.CustomScanPaths = {platform::FromUtf8(tree.string())};
        EXPECT_TRUE(client_.Ask(With<RK::SaveScheduledScan>(task)).has_value());
        SetClock(at);
        int64_t id = 0;
        bool detected = false;
        client_.EventsUntil(
            [&](const ServiceEvent& event) {
                if (event.Kind == EK::TaskBegin && id == 0 &&
                    event.ArgumentAs<ServiceTaskBeginEventArgument>()->Type == 1) {
                    id = TaskOf(event);
                }
                if (event.Kind == EK::FileEnd && TaskOf(event) == id &&
                    event.ArgumentAs<ServiceFileEndEventArgument>()->IsInfected) {
                    detected = true;
                }
                return id != 0 && event.Kind == EK::TaskEnd && TaskOf(event) == id;
            },
            std::chrono::seconds(60));
        return {id, detected};
    }
};

TEST_F(ScheduledScanTest, ACustomScanRunsAtItsMinute) {
    ServiceSetTimerSettingsRequest daily;
    daily.Work = 2;
    daily.TimeOfTask = kClockStart + 30;  // 00:01 UTC
    const auto [id, detected] = RunScheduledScan(daily, kClockStart + 35);
    EXPECT_NE(id, 0);
    EXPECT_TRUE(detected);
    EXPECT_EQ(Row("SELECT InfectedObjectsCount FROM ScanLogs WHERE TaskId = " + std::to_string(id)),
              "1");
}

// A weekly scan set for a local day and hour, and the instant that is that day and hour
// again, in the service's zone (TZ in its environment).
struct LocalSchedule {
    const char* name;
    const char* zone;
    int64_t setAt;  // the instant the client gave as TimeOfTask
    int64_t runAt;
};

class ScheduledScanZoneTest : public ScheduledScanTest,
                              public ::testing::WithParamInterface<LocalSchedule> {
  protected:
    void BeforeServiceStart() override {
        ::setenv("TZ", GetParam().zone, 1);
        ScheduledScanTest::BeforeServiceStart();
    }
    void TearDown() override {
        ::unsetenv("TZ");
        ScheduledScanTest::TearDown();
    }
};

TEST_P(ScheduledScanZoneTest, AWeeklyScanRunsAtItsLocalDayAndHour) {
    ServiceSetTimerSettingsRequest weekly;
    weekly.Work = 3;
    weekly.Days = {4};  // Thursday
    weekly.TimeOfTask = GetParam().setAt;
    const auto [id, detected] = RunScheduledScan(weekly, GetParam().runAt);
    EXPECT_NE(id, 0) << "no scan at the local day and hour";
    EXPECT_TRUE(detected);
}

// Thursdays: 22:00 west of UTC (03:00 UTC on Friday), 05:00 east of UTC (20:00 UTC on
// Wednesday), and 08:00 in central Europe, set in winter (07:00 UTC) and run in summer
// (06:00 UTC).
INSTANTIATE_TEST_SUITE_P(
    Zone, ScheduledScanZoneTest,
    ::testing::Values(LocalSchedule{"WestOfUtc", "<-05>5", 1767322800, 1767927600},
                      LocalSchedule{"EastOfUtc", "<+09>-9", 1767297600, 1767816000},
                      LocalSchedule{"AcrossSummerTime", "CET-1CEST,M3.5.0,M10.5.0/3", 1767250800,
                                    1782972000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
