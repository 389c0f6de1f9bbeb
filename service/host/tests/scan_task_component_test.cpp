// Scan tasks through the handler table: start, pause and resume, stop, progress.
#include <limits.h>

#include "support/dispatcher_fixture.h"

using Velnor::Seams::ScanReports;
using Velnor::Seams::ScanTask;

namespace {

using namespace dispatcher_fixture;

// Whether a logged line holds `text`; all lines, for a failure's message.
bool LogHolds(const std::vector<std::string>& log, std::string_view text) {
    for (const std::string& line : log) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}
std::string Joined(const std::vector<std::string>& log) {
    std::string text;
    for (const std::string& line : log) text += line + "\n";
    return text;
}

TEST_F(DispatcherTest, PauseResumeAndStopFollowTheRegistry) {
    const int64_t id = Scan(RK::QuickScan);
    ASSERT_TRUE(Tasks().FindRunningTask(id));

    // Two pauses need two resumes; resuming a task that is not paused still says so.
    Ask(Manage(RK::PauseResumeScanTask, id, true));
    Ask(Manage(RK::PauseResumeScanTask, id, true));
    Ask(Manage(RK::PauseResumeScanTask, id, false));
    EXPECT_TRUE(Tasks().IsTaskPaused(id));
    Ask(Manage(RK::PauseResumeScanTask, id, false));
    EXPECT_FALSE(Tasks().IsTaskPaused(id));
    Ask(Manage(RK::PauseResumeScanTask, id, false));
    Ask(Manage(RK::PauseResumeScanTask, id + 1, true));  // no such task: nothing
    std::vector<ServiceEvent> paused = TakeEvents();
    ASSERT_EQ(paused.size(), 5u);
    EXPECT_FALSE(paused.back().ArgumentAs<ServiceScanTaskPauseEventArguments>()->IsPaused);

    // With removableMediaScanType 3 a removable-drive scan cannot be stopped.
    Parts().settings.Update(
        [](Velnor::Requests::ServiceOptions& o) { o.removableMediaScanType = 3; });
    ServiceScanFilesRequest drives;
    drives.Paths = {u"/media/usb"};
    const int64_t removable = TaskIdOf(Ask(ServiceRequest::Make<RK::ScanRemovableDrives>(drives)));
    Ask(Manage(RK::StopScanTask, removable));
    std::vector<ServiceEvent> refused = TakeEvents();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused[0].ArgumentAs<ServiceStopScanResponse>()->StopRefused);
    EXPECT_TRUE(Tasks().FindRunningTask(removable));

    // A stopped task ends at once, as stopped: its log is written and event 2 follows
    // event 46.
    Ask(Manage(RK::StopScanTask, id));
    std::vector<ServiceEvent> stopped = TakeEvents();
    EXPECT_EQ(Kinds(stopped), (std::vector<EK>{EK::TaskEnd, EK::ScanStopped}));
    EXPECT_EQ(stopped.at(0).ArgumentAs<ServiceScanTaskEndArgument>()->EndState, ScanEndStopped);
    EXPECT_FALSE(Tasks().FindRunningTask(id));
    EXPECT_FALSE(Tasks().IsStopRequested(id));  // an ended task leaves the lists
    EXPECT_NE(Db().GetScanLogByTaskId(id).EndDate, 0);
    EXPECT_EQ(Db().GetScanLogByTaskId(id).EndState, ScanEndStopped);

    // Stopping an identifier no task has: event 46, not refused.
    Ask(Manage(RK::StopScanTask, 12345));
    std::vector<ServiceEvent> unknown = TakeEvents();
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_FALSE(unknown[0].ArgumentAs<ServiceStopScanResponse>()->StopRefused);
}

TEST_F(DispatcherTest, RemovableDriveScanWithoutPathsTakesTheReadyRemovableDrives) {
    {
        std::lock_guard hold(protection_->drivesLock);
        protection_->drives = {{u"Volume{a}", u"/media/stick/", u"STICK", 0, 1},
                               {u"Volume{b}", u"/media/reader/", u"", 0, 3}};
    }
    const int64_t id =
        TaskIdOf(Ask(ServiceRequest::Make<RK::ScanRemovableDrives>(ServiceScanFilesRequest{})));
    std::vector<ScanTask> processed = worker_->Processed(1);
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].TaskId, static_cast<uint64_t>(id));
    EXPECT_EQ(processed[0].ScanType, ScanTypeRemovableDrives);
    // A reader without a card has nothing to scan.
    EXPECT_EQ(processed[0].Paths, (std::vector<std::u16string>{u"/media/stick/"}));
}

// A scan of paths whose client names it not (the console tool's) is named by its paths,
// within the cap of a name; a name the client gives stays as it is.
TEST_F(DispatcherTest, AScanWithoutANameIsNamedByItsPaths) {
    const std::u16string deep = u"/" + std::u16string(150, u'a') + u"/" + std::u16string(150, u'b');
    // A character beyond the basic plane stands where the name is cut.
    std::u16string wide = u"/x";
    for (int i = 0; i < 200; ++i) wide += u"\U0001F600";
    const struct {
        RK kind;
        std::u16string name;
        std::vector<std::u16string> paths;
        std::u16string named;
    } cases[] = {
        {RK::ScanFiles, u"", {u"/srv/data"}, u"/srv/data"},
        {RK::ScanFiles, u"", {u"/srv/data", u"/home", u"/opt"}, u"/srv/data (+2)"},
        {RK::ScanFiles, u"Nightly", {u"/srv/data"}, u"Nightly"},
        {RK::ScanRemovableDrives, u"", {u"/media/stick/"}, u"/media/stick/"},
        {RK::ScanFiles, u"", {deep}, deep.substr(0, 129) + u"\u2026" + deep.substr(deep.size() - 130)},
    };
    worker_->Release();  // each task passes on as it comes, one after the other
    size_t done = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.named));
        ServiceScanFilesRequest scan;
        scan.TaskName = c.name;
        scan.Paths = c.paths;
        Ask(c.kind == RK::ScanFiles ? ServiceRequest::Make<RK::ScanFiles>(scan)
                                    : ServiceRequest::Make<RK::ScanRemovableDrives>(scan));
        const std::vector<ScanTask> processed = worker_->Processed(++done);
        ASSERT_EQ(processed.size(), done);
        EXPECT_EQ(processed.back().TaskName, c.named);
    }
    ServiceScanFilesRequest scan;
    scan.Paths = {wide};
    Ask(ServiceRequest::Make<RK::ScanFiles>(scan));
    const std::u16string name = worker_->Processed(++done).back().TaskName;
    EXPECT_LE(name.size(), 260u);
    EXPECT_NE(name.find(u"\u2026"), std::u16string::npos);
    for (size_t i = 0; i < name.size(); ++i) {
        const bool high = name[i] >= 0xD800 && name[i] <= 0xDBFF;
        const bool low = name[i] >= 0xDC00 && name[i] <= 0xDFFF;
        if (high) EXPECT_TRUE(i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) << i;
        if (low) EXPECT_TRUE(i > 0 && name[i - 1] >= 0xD800 && name[i - 1] <= 0xDBFF) << i;
    }
}

TEST_F(DispatcherTest, ScansGoToTheWorkerAndOnlyOneFullScanRuns) {
    for (RK kind : {RK::FullScan, RK::QuickScan}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const int64_t first = Scan(kind);
        TakeEvents();
        const int64_t second = Scan(kind);
        EXPECT_GT(second, first);  // the refused scan still gets its own identifier
        std::vector<ScanTask> processed = worker_->Processed(kind == RK::FullScan ? 1 : 2);
        ASSERT_FALSE(processed.empty());
        EXPECT_EQ(processed.back().TaskId, static_cast<uint64_t>(first));
        EXPECT_EQ(processed.back().ScanType, kind == RK::FullScan ? ScanTypeFull : ScanTypeQuick);
        EXPECT_FALSE(Tasks().FindRunningTask(second));
        // Every identifier a reply names ends: the refused one at once.
        const std::vector<ServiceEvent> events = TakeEvents();
        ASSERT_EQ(Kinds(events), std::vector<EK>{EK::TaskEnd});
        EXPECT_EQ(events[0].ArgumentAs<ServiceScanTaskEndArgument>()->TaskId, second);
    }
}

TEST_F(DispatcherTest, ProgressRecordAnswersInWireOrder) {
    ServiceGetLastScanValuesRequest request;
    request.TaskId = 77;
    auto none = Response<ServiceGetLastScanValuesResponse>(
        ServiceRequest::Make<RK::GetLastScanValues>(request));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->TaskId, 0);
    EXPECT_TRUE(none->CurrentPath.empty());
    ScanReports& reports = Parts().scans;
    reports.UpdateProgress(77, u"/a", {1, 2, 3, 4});
    reports.UpdateProgress(77, u"/b", {5, 6, 7, 8});
    auto values = Response<ServiceGetLastScanValuesResponse>(
        ServiceRequest::Make<RK::GetLastScanValues>(request));
    ASSERT_TRUE(values);
    EXPECT_EQ(values->TaskId, 77);
    EXPECT_EQ(values->CurrentPath, u"/b");
    EXPECT_EQ(values->DetectionCount, 5);
    EXPECT_EQ(values->MaxProgress, 8);
    EXPECT_EQ(values->Progress, 7);
    EXPECT_EQ(values->InfectedObjectCount, 6);
}

TEST_F(DispatcherTest, TaskEndStoresItsPendingQuarantineAndLeavesTheRegistry) {
    const int64_t id = Scan(RK::QuickScan);
    ScanReports& reports = Parts().scans;
    Quarantine record;
    record.Id = u"q-1";
    record.Name = u"/tmp/bad";
    reports.AddPendingQuarantine(static_cast<uint64_t>(id), record);
    ScanTask task = *Tasks().FindRunningTask(id);
    ServiceScanTaskEndArgument end;
    end.TaskId = id;
    end.Type = task.ScanType;
    end.ScannedObjectCount = 3;
    end.EndState = ScanEndServiceStopped;
    reports.TaskEnd(task, end);
    std::vector<ServiceEvent> ended = TakeEvents();
    EXPECT_EQ(Kinds(ended), std::vector<EK>{EK::TaskEnd});
    EXPECT_EQ(ended.at(0).ArgumentAs<ServiceScanTaskEndArgument>()->EndState, ScanEndServiceStopped);
    EXPECT_FALSE(Tasks().FindRunningTask(id));
    EXPECT_EQ(Db().GetQuarantineById(u"q-1").Name, u"/tmp/bad");
    EXPECT_EQ(Db().GetScanLogByTaskId(id).ScannedObjectsCount, 3);
    EXPECT_EQ(Db().GetScanLogByTaskId(id).EndState, ScanEndServiceStopped);
}

TEST_F(DispatcherTest, TaskEndsWhenItsBookkeepingFails) {
    const int64_t id = Scan(RK::FullScan);
    ScanTask task = *Tasks().FindRunningTask(id);
    // The database cannot be written (as on a full disk): the end still reaches the clients
    // and the registry, and the failure is logged.
    const std::u16string path = Db().Path();
    Db().SetPath(u"/nonexistent-velnor-folder/Velnor.db");
    ServiceScanTaskEndArgument end;
    end.TaskId = id;
    end.Type = task.ScanType;
    Parts().scans.TaskEnd(task, end);
    EXPECT_EQ(Kinds(TakeEvents()), std::vector<EK>{EK::TaskEnd});
    EXPECT_FALSE(Tasks().FindRunningTask(id));
    EXPECT_TRUE(LogHolds(Log(), "log not stored")) << Joined(Log());
    // Once the database is back, the next full scan starts.
    Db().SetPath(path);
    const int64_t next = Scan(RK::FullScan);
    EXPECT_TRUE(Tasks().FindRunningTask(next));
}

TEST_F(DispatcherTest, OnlyItsOwnUserCompletesAScanLog) {
    const int64_t id = Scan(RK::QuickScan, kUser);
    ScanTask task = *Tasks().FindRunningTask(id);
    ServiceScanTaskEndArgument end;
    end.TaskId = id;
    end.Type = task.ScanType;
    Parts().scans.TaskEnd(task, end);
    ServiceCompleteScanTask complete;
    complete.TaskId = id;
    Ask(ServiceRequest::Make<RK::CompleteScanTask>(complete), kOtherUser);
    EXPECT_FALSE(Db().GetScanLogByTaskId(id).IsCompleted);
    Ask(ServiceRequest::Make<RK::CompleteScanTask>(complete), kUser);
    EXPECT_TRUE(Db().GetScanLogByTaskId(id).IsCompleted);
}

TEST_F(DispatcherTest, EachUserHasItsOwnQuickScanAndCapsOnTasksAndPaths) {
    const auto scan = [&](const Kestrin::PeerCredentials& peer, size_t paths) {
        ServiceScanFilesRequest request;
        request.Paths.assign(paths, u"/tmp");
        return TaskIdOf(Ask(ServiceRequest::Make<RK::ScanFiles>(request), peer));
    };
    // Another user's quick scan, running or paused, keeps no one else's from starting; a
    // second of one owner is refused as before.
    const int64_t mine = Scan(RK::QuickScan, kUser);
    Ask(Manage(RK::PauseResumeScanTask, mine, true), kUser);
    EXPECT_TRUE(Tasks().FindRunningTask(Scan(RK::QuickScan, kOtherUser)));
    EXPECT_TRUE(Tasks().FindRunningTask(Scan(RK::QuickScan)));
    EXPECT_FALSE(Tasks().FindRunningTask(Scan(RK::QuickScan, kUser)));

    // Eight tasks of one user at once; the ninth is answered with no task.
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(Tasks().FindRunningTask(scan(kUser, 1)));
    EXPECT_EQ(scan(kUser, 1), 0);
    EXPECT_TRUE(LogHolds(Log(), "Scan request of uid 1000 refused: it has 8 scan tasks"))
        << Joined(Log());
    // 10,000 paths of one user at once, however they come.
    EXPECT_NE(scan(kOtherUser, 9000), 0);
    EXPECT_EQ(scan(kOtherUser, 1001), 0);
    EXPECT_NE(scan(kOtherUser, 1000), 0);
    EXPECT_TRUE(LogHolds(Log(), "Scan request of uid 1001 refused: its 1001 paths would take it "
                                "beyond 10000 paths"))
        << Joined(Log());
    // Root is not capped.
    for (int i = 0; i < 10; ++i) EXPECT_NE(scan(kRoot, 2000), 0);
}

TEST_F(DispatcherTest, ProgressAndEventsOfATaskReachItsOwnerAndTheAdministratorsAlone) {
    const int64_t id = Scan(RK::QuickScan, kUser);
    Parts().scans.UpdateProgress(static_cast<uint64_t>(id), u"/home/user/secret", {1, 2, 3, 4});
    ServiceGetLastScanValuesRequest request;
    request.TaskId = id;
    const auto progress = [&](const Kestrin::PeerCredentials& peer) {
        ServiceResponse response;
        BinaryReader reader(Ask(ServiceRequest::Make<RK::GetLastScanValues>(request), peer));
        response.Deserialize(reader);
        return response.ArgumentAs<ServiceGetLastScanValuesResponse>()->CurrentPath;
    };
    EXPECT_EQ(progress(kUser), u"/home/user/secret");
    EXPECT_EQ(progress(kRoot), u"/home/user/secret");
    EXPECT_EQ(progress(kOtherUser), u"");
    TakeEvents();
    ServiceFileEndEventArgument file;
    file.TaskId = id;
    Parts().scans.FileEnd(file);
    const std::vector<uid_t> owners = events_->Owners();
    ASSERT_EQ(owners.size(), 1u);
    EXPECT_EQ(owners[0], kUser.Uid);
}

TEST_F(DispatcherTest, TextsBeyondTheirCapsAreRefused) {
    struct Case {
        std::u16string name;
        std::vector<std::u16string> paths;
        bool served;
    };
    const std::u16string longPath = u"/" + std::u16string(PATH_MAX, u'p');
    const Case cases[] = {
        {std::u16string(260, u'n'), {u"/etc"}, true},
        {std::u16string(261, u'n'), {u"/etc"}, false},
        {u"name", {longPath}, false},
        {u"name", std::vector<std::u16string>(10001, u"/etc"), false},
        {u"name", std::vector<std::u16string>(10000, u"/etc"), true},
    };
    for (const Case& c : cases) {
        ServiceScanFilesRequest scan;
        scan.TaskName = c.name;
        scan.Paths = c.paths;
        const SerializedObject reply = Ask(ServiceRequest::Make<RK::ScanFiles>(scan), kUser);
        EXPECT_EQ(!reply.Empty(), c.served) << c.name.size() << " " << c.paths.size();
    }
    EXPECT_TRUE(LogHolds(Log(), "task name longer than 260 characters")) << Joined(Log());
    // A number out of its range is refused the same way.
    ServiceMaxFileSizeToBeScanned size;
    size.MaxFileSizeToBeScanned = -1;
    Ask(ServiceRequest::Make<RK::SetMaxFileSizeToBeScanned>(size));
    EXPECT_TRUE(LogHolds(Log(), "maximum scan size -1 is below 0")) << Joined(Log());
}

// Who stored a scheduled task answers for it: its scans take that user's rights, it lists
// to that user (and the administrators), a change makes the changer answer for it, and a
// task stored before creators were kept is nobody's.
TEST_F(DispatcherTest, ScheduledTasksAreTheirCreatorsAndOlderOnesNobodys) {
    ServiceSetTimerSettingsRequest older;
    older.Type = 1;
    older.ScanType = 3;
    older.TaskName = u"from an earlier release";
    older.TaskId = u"older-guid";
    {
        Velnor::Database::ServiceDatabase::WriteUnit unit(Db());
        Velnor::Database::ServiceDatabase::InsertTimerDuty(older, unit.GetConnection());
    }
    Parts().schedules.Load();
    const auto idOf = [&](const std::u16string& name) {
        for (const auto& duty : Parts().schedules.Duties()) {
            if (duty.TaskName == name) return duty.Id;
        }
        return 0;
    };
    const auto creator = [&](const std::u16string& name) {
        auto found = Parts().schedules.CreatorOf(idOf(name));
        return found ? std::pair<uid_t, gid_t>{found->uid, found->gid} : std::pair<uid_t, gid_t>{};
    };
    EXPECT_EQ(creator(u"from an earlier release"), (std::pair<uid_t, gid_t>{65534, 65534}));
    EXPECT_TRUE(LogHolds(Log(), "was stored before its creator was kept")) << Joined(Log());

    // An administrator who is not root (uid 1000) stores one; root another.
    ServiceSetTimerSettingsRequest task = older;
    task.TaskName = u"the user's";
    Kestrin::PeerRights administrator = RightsOf(kUser);
    administrator.admin = true;
    Parts().schedules.SaveScheduledScan(
        Velnor::Requests::RequestCall{kUser, administrator, RK::SaveScheduledScan}, task);
    task.TaskName = u"root's";
    Ask(ServiceRequest::Make<RK::SaveScheduledScan>(task));
    EXPECT_EQ(creator(u"the user's"), (std::pair<uid_t, gid_t>{1000, 1000}));
    EXPECT_EQ(creator(u"root's"), (std::pair<uid_t, gid_t>{0, 0}));
    EXPECT_EQ(Db().GetTimerDutyOwners().size(), 3u);  // with the default update task's

    const auto listed = [&](const Kestrin::PeerCredentials& peer) {
        ServiceResponse response;
        BinaryReader reader(Ask(ServiceRequest::MakeSimple(RK::GetScheduledScans), peer));
        response.Deserialize(reader);
        std::vector<std::u16string> names;
        for (const auto& duty : response.ArgumentAs<ServiceTimerDutiesResponse>()->Tasks) {
            names.push_back(duty.TaskName);
        }
        return names;
    };
    EXPECT_EQ(listed(kUser), std::vector<std::u16string>{u"the user's"});
    EXPECT_TRUE(listed(kOtherUser).empty());
    // The older task's scans take uid 65534's rights; that user does not list it.
    EXPECT_TRUE(listed(Kestrin::PeerCredentials{4, 65534, 65534}).empty());
    EXPECT_EQ(listed(kRoot).size(), 4u);

    // Root changes the user's task, its paths too: root answers for it now, the user no
    // longer lists it, and the change is stored (it is what a restart reads), under the
    // task's own GUID whatever the request named.
    task.Id = idOf(u"the user's");
    task.TaskName = u"changed";
    task.CustomScanPaths = {u"/srv/one", u"/srv/two"};
    Ask(ServiceRequest::Make<RK::SaveScheduledScan>(task));
    EXPECT_EQ(creator(u"changed"), (std::pair<uid_t, gid_t>{0, 0}));
    EXPECT_TRUE(listed(kUser).empty());
    Parts().schedules.Load();
    EXPECT_EQ(creator(u"changed"), (std::pair<uid_t, gid_t>{0, 0}));
    std::u16string guid;
    for (const auto& duty : Parts().schedules.Duties()) {
        if (duty.Id != task.Id) continue;
        EXPECT_EQ(duty.TaskName, u"changed");
        EXPECT_EQ(duty.CustomScanPaths, task.CustomScanPaths);  // what is listed runs
        guid = duty.TaskId;
    }
    EXPECT_NE(guid, u"older-guid");
    EXPECT_EQ(Parts().schedules.GetCustomScanPaths(guid), task.CustomScanPaths);
    EXPECT_EQ(Parts().schedules.GetCustomScanPaths(u"older-guid"), std::vector<std::u16string>{});
    // A change of a task that is not there stores nothing.
    task.Id = 9999;
    task.TaskName = u"nowhere";
    Ask(ServiceRequest::Make<RK::SaveScheduledScan>(task));
    EXPECT_EQ(idOf(u"nowhere"), 0);
    EXPECT_EQ(Db().GetTimerDuties().size(), 4u);
}

}  // namespace
