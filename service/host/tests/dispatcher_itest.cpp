// The service program answering every request kind over its sockets: installed into an
// empty VELNOR_ROOT, run through the runner, asked by clients of this test, its stores read
// back with SQLite.
#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>

#include "ipc/event_values.h"
#include "ipc/testing/service_session.h"

namespace {

using namespace service_session;

// The service has the bundled signature set: without signatures it refuses scans.
class DispatcherTest : public DispatcherTestWithSignatures {
  protected:
    DispatcherTest() : DispatcherTestWithSignatures(VELNOR_DEFAULT_SIGNATURES) {}
};

TEST_F(DispatcherTest, AnswersEveryRequestKindAsTheTablesSay) {
    Client client;
    ASSERT_TRUE(client.Connect());
    // The first case's event is broadcast: the events connection must be taken in first.
    ASSERT_TRUE(client.Synchronize());

    fs::path folder = fs::path(root_) / "exclude-me";
    fs::create_directories(folder);

    ServiceScanFilesRequest scan;
    scan.Paths = {platform::FromUtf8(root_)};
    scan.TaskName = u"custom";
    ServiceIdListActionRequest noIds;
    noIds.Ids = {u"no-such-id"};
    noIds.RefreshList = true;
    ServiceIdListActionRequest noRefresh;
    noRefresh.Ids = {u"no-such-id"};
    ServiceQuarantineRestoreLocationRequest restore;
    restore.Ids = {u"no-such-id"};
    restore.Location = platform::FromUtf8(root_);
    restore.RefreshList = true;
    DisableProtectionWithTimerActionRequest outOfRange;
    outOfRange.Minutes = 600000;
    outOfRange.Switch = 1;
    ServiceDoActionsWithIdRequest idZero;
    ServiceSetRemovableDiskWhiteListRequest disks;
    RemovableDiskWhiteListData disk;
    disk.DriveName = u"USB";
    disk.SerialNumber = u"12345";
    disks.Items = {disk};
    ServiceSendToAnalysisRequest analysis;
    analysis.FileName = u"/nonexistent/sample";
    analysis.AnalysisType = 2;
    ServiceSetTimerSettingsRequest timer;
    timer.TaskName = u"Nightly";
    timer.ScanType = 4;
    timer.Days = {1, 3};
    timer.CustomScanPaths = {u"/home"};
    ServiceSetShredderMethodsRequest shred;
    shred.Files = {u"/tmp/a", u"/tmp/b"};
    shred.Method = 2;
    ServiceWhiteListData exclusions;
    WhiteListData exclusion;
    exclusion.FileName = platform::FromUtf8(folder.string());
    exclusions.Items = {exclusion};
    exclusions.RefreshList = true;
    ServiceUserPassword password;
    password.Password = u"new-secret";
    ServiceManageScanTaskRequest noTask;
    noTask.TaskId = 42;
    noTask.Pause = true;
    ServiceShredderDisksRequest wipe;
    ShredderDiskEntry wipeDisk;
    wipeDisk.PathName = u"/mnt/usb";
    wipe.Disks.push_back(wipeDisk);
    ServiceAutoUpdateFeatures autoUpdate;
    autoUpdate.IsAutoUpdateEnable = true;
    autoUpdate.UpdatePeriod = 6;
    ServiceMaxFileSizeToBeScanned maxSize;
    maxSize.MaxFileSizeToBeScanned = int64_t{5} << 32;
    ServiceFileTypesToBeScanned types;
    types.FileTypesToBeScanned = u"exe|Dll";
    ServiceGetScanLogsWithTaskTypeRequest scanType;
    scanType.ScanType = 5;
    ServiceCompleteScanTask complete;
    ServiceRememberChoiseScanAllRemovableDrives remember;
    remember.IsEnabled = true;
    ServiceRealTimeScanActiveAtStart atStart;
    ServiceDigitalSignatureRequest signature;
    signature.Path = u"/bin/sh";
    ServiceGetLastScanValuesRequest values;
    ServiceArchiveScanRequestResponse archive;
    archive.IsEnabled = true;
    ServiceSuspiciousScanRequestResponse suspicious;
    ServiceSuggestedActionRequestResponse action;
    action.SuggestedAction = 2;
    ServiceScanEmailSenderRequest sender;
    sender.SenderAddress = u"someone@example.com";
    ServiceStopProcessRequest stopNothing;
    stopNothing.RequestKind = 77;
    ServiceUserPassword defaultPassword;
    defaultPassword.Password = u"9276";
    ServiceSaveSettingsRequest settings;
    settings.Values = {u"x"};

    struct Case {
        SerializedObject request;
        int reply;
        std::vector<int> events;
    };
    const Case cases[] = {
        {Simple(RK::ApplyUpdatesNow), kEmpty, {49}},
        {With<RK::SaveSettings>(settings), kEmpty, {}},
        {Simple(static_cast<RK>(6)), kEmpty, {}},
        {Simple(static_cast<RK>(7)), kEmpty, {}},
        {Simple(static_cast<RK>(8)), kEmpty, {}},
        // With its notify flag, kind 10 restarts the quarantine list even when nothing was
        // found; its pages come from the publisher's thread, so the case asks without it.
        {With<RK::RestoreQuarantineItems>(noRefresh), kEmpty, {}},
        {With<RK::RestoreQuarantineItemToLocation>(restore), kEmpty, {}},
        {With<RK::RestoreQuarantineItemsEx>(noIds), kEmpty, {}},
        {With<RK::DeleteQuarantineItems>(noIds), kEmpty, {}},
        {With<RK::SendQuarantineItemsToAnalysis>(noIds), kEmpty, {}},
        // Requests 16 and 18 have no event of their own; the change they make is told.
        {Simple(RK::DisableAllProtection), 4, {11}},
        {With<RK::DisableProtectionWithTimer>(outOfRange), kEmpty, {}},
        {Simple(RK::EnableAllProtection), 5, {10}},
        {Simple(RK::EnableAllProtectionNotify), kEmpty, {10}},
        {Simple(RK::DisableNotifications), 7, {}},
        {Simple(RK::DisableNotificationsNotify), kEmpty, {12}},
        {Simple(RK::EnableNotifications), 6, {}},
        {Simple(RK::EnableNotificationsNotify), kEmpty, {13}},
        {Simple(RK::GetLogicalDrives), 12, {}},
        {Simple(RK::GetRemovableDiskWhiteList), 13, {}},
        {With<RK::SetRemovableDiskWhiteList>(disks), kEmpty, {15}},
        {With<RK::DeleteRemovableDiskWhiteListEntry>(idZero), 13, {}},
        {Simple(RK::EnableQuarantine), 8, {}},
        {Simple(RK::DisableQuarantine), 9, {}},
        {Simple(RK::EnableQuarantine), 8, {}},
        {With<RK::SendToAnalysis>(analysis), kEmpty, {7, 14}},
        {With<RK::SaveScheduledScan>(timer), kEmpty, {9}},
        {With<RK::ShredFiles>(shred), kEmpty, {16}},
        {Simple(RK::GetSystemInfo), 11, {}},
        {Simple(RK::GetScheduledScans), 10, {}},
        {With<RK::DeleteScheduledScan>(idZero), 10, {}},
        {Simple(RK::PageAnalysisList), kEmpty, {14}},
        {With<RK::AddWhiteListEntries>(exclusions), kEmpty, {33}},
        {Simple(RK::PageWhiteList), kEmpty, {33}},
        {With<RK::SetSettingsPassword>(password), 16, {}},
        {Simple(RK::GetShredderFiles), 17, {}},
        {Simple(static_cast<RK>(47)), kEmpty, {}},
        {With<RK::Unhandled48>(idZero), kEmpty, {}},
        {With<RK::PauseResumeScanTask>(noTask), kEmpty, {}},
        {With<RK::StopScanTask>(noTask), kEmpty, {46}},
        {With<RK::WipeDisks>(wipe), kEmpty, {25}},
        {Simple(RK::GetLogicalDrivesFiltered), 20, {}},
        {Simple(RK::StopUpdateDownload), kEmpty, {}},
        {Simple(RK::CheckForUpdates), kEmpty, {49}},
        {Simple(RK::ReportUpdateFailed), kEmpty, {27}},
        {Simple(RK::GetLogicalDrivesAlt), 12, {}},
        {Simple(RK::DisableAllProtectionNotify), kEmpty, {11}},
        {With<RK::SetAutoUpdateFeatures>(autoUpdate), kEmpty, {}},
        {Simple(RK::GetAutoUpdateFeatures), 21, {}},
        {With<RK::SetMaxFileSizeToBeScanned>(maxSize), kEmpty, {}},
        {With<RK::SetFileTypesToBeScanned>(types), kEmpty, {}},
        {Simple(RK::GetMaxFileSizeToBeScanned), 22, {}},
        {Simple(RK::GetFileTypesToBeScanned), 23, {}},
        {With<RK::GetScanLogsWithTaskType>(scanType), 24, {}},
        {With<RK::CompleteScanTask>(complete), kEmpty, {}},
        {With<RK::SetRememberChoiceScanAllRemovableDrives>(remember), kEmpty, {}},
        {Simple(RK::GetRememberChoiceScanAllRemovableDrives), 26, {}},
        {With<RK::SetRealTimeScanActiveAtStart>(atStart), kEmpty, {}},
        {Simple(RK::GetRealTimeScanActiveAtStart), 27, {}},
        {Simple(static_cast<RK>(76)), kEmpty, {}},
        {With<RK::GetLastScanLogWithTaskType>(scanType), 29, {}},
        {With<RK::GetDigitalSignature>(signature), 30, {}},
        {Simple(RK::GetScanLogsCount), 31, {}},
        // Its listing runs beside the requests that follow, like the paged lists': its one
        // closing page is awaited below.
        {Simple(RK::PageAllScanLogDetails), kEmpty, {}},
        {Simple(RK::GetAllScanLogAvailable), 33, {}},
        {With<RK::GetLastScanValues>(values), 34, {}},
        {With<RK::Unhandled85>(noIds), kEmpty, {}},
        {With<RK::SetArchiveScan>(archive), kEmpty, {}},
        {Simple(RK::GetArchiveScan), 35, {}},
        {With<RK::SetSuspiciousScan>(suspicious), kEmpty, {}},
        {Simple(RK::GetSuspiciousScan), 36, {}},
        {With<RK::SetSuggestedAction>(action), kEmpty, {}},
        {Simple(RK::GetSuggestedAction), 37, {}},
        {Simple(RK::EnableAllProtection), 5, {10}},
        {With<RK::ScanEmailSender>(sender), 38, {}},
        {Simple(RK::DisableWebProtection), kEmpty, {40}},
        {Simple(RK::EnableWebProtection), kEmpty, {39}},
        {Simple(RK::DisableProtectionSwitch3), kEmpty, {42}},
        {With<RK::ScanEmailSender>(sender), kEmpty, {}},
        {Simple(RK::EnableProtectionSwitch3), kEmpty, {41}},
        {Simple(static_cast<RK>(97)), kEmpty, {}},
        {Simple(static_cast<RK>(98)), kEmpty, {}},
        {Simple(static_cast<RK>(99)), kEmpty, {}},
        {With<RK::SetScanTaskFlag>(noTask), kEmpty, {}},
        {With<RK::StopProcess>(stopNothing), kEmpty, {}},
        {With<RK::DeleteWebThreatLogEntries>(noRefresh), kEmpty, {}},
        {With<RK::VerifySettingsPassword>(defaultPassword), 41, {}},
        {Simple(static_cast<RK>(2)), kEmpty, {}},
        {Simple(static_cast<RK>(200)), kEmpty, {}},
    };
    for (const Case& c : cases) {
        int32_t kind = 0;
        std::memcpy(&kind, c.request.Data(), 4);
        auto [reply, received] = client.ExchangeEvents(c.request);
        std::vector<int> events;
        // A submission's outcome follows on a thread of its own, before or after the marker:
        // with no update server set, its sender hears why (status 6), then that it failed (5).
        std::vector<int32_t> outcome;
        const auto outcomeOf = [](const ServiceEvent& e) -> std::optional<int32_t> {
            auto status = e.ArgumentAs<ServiceSendAnalysisStatusResponse>();
            if (e.Kind != EK::AnalysisStatus || !status || status->AnalysisStatus == 1)
                return std::nullopt;
            return status->AnalysisStatus;
        };
        for (const ServiceEvent& e : received) {
            if (auto status = outcomeOf(e); status && kind == static_cast<int32_t>(RK::SendToAnalysis))
                outcome.push_back(*status);
            else
                events.push_back(static_cast<int>(e.Kind));
        }
        if (kind == static_cast<int32_t>(RK::SendToAnalysis)) {
            // Those after the marker are awaited; a wait that ran out has failed already.
            for (bool taken = true; outcome.size() < 2 && taken;) {
                taken = false;
                client.EventsUntil([&](const ServiceEvent& e) {
                    const auto status = outcomeOf(e);
                    if (status) outcome.push_back(*status);
                    taken = status.has_value();
                    return taken;
                });
            }
            EXPECT_EQ(outcome, (std::vector<int32_t>{kAnalysisStatusNotSetUp, 5}));
        }
        if (kind == static_cast<int32_t>(RK::PageAllScanLogDetails)) {
            // Before or after the marker: taken out here, or awaited after it.
            const size_t before = events.size();
            std::erase(events, static_cast<int>(EK::ScanLogDetailsPage));
            if (events.size() == before) {
                client.EventsUntil([](const ServiceEvent& e) {
                    auto page = e.ArgumentAs<ServiceScanLogDetailsEventArgument>();
                    return page && page->IsLastPage;
                });
            }
        }
        EXPECT_EQ(reply, c.reply) << "request " << kind;
        EXPECT_EQ(events, c.events) << "request " << kind;
    }

    // Replies that carry what the requests stored.
    auto fileTypes =
        client.Response<ServiceFileTypesToBeScanned>(Simple(RK::GetFileTypesToBeScanned));
    ASSERT_TRUE(fileTypes);
    EXPECT_EQ(fileTypes->FileTypesToBeScanned, u"EXE|DLL");
    auto size =
        client.Response<ServiceMaxFileSizeToBeScanned>(Simple(RK::GetMaxFileSizeToBeScanned));
    ASSERT_TRUE(size);
    EXPECT_EQ(size->MaxFileSizeToBeScanned, int64_t{5} << 32);
    auto choice = client.Response<ServiceRememberChoiseScanAllRemovableDrives>(
        Simple(RK::GetRememberChoiceScanAllRemovableDrives));
    ASSERT_TRUE(choice);
    EXPECT_TRUE(choice->IsEnabled);
    auto duties = client.Response<ServiceTimerDutiesResponse>(Simple(RK::GetScheduledScans));
    ASSERT_TRUE(duties);
    // After the installation's own update task.
    ASSERT_EQ(duties->Tasks.size(), 2u);
    EXPECT_EQ(duties->Tasks[0].TaskName, u"Global Update");
    EXPECT_EQ(duties->Tasks[1].TaskName, u"Nightly");
    EXPECT_EQ(duties->Tasks[1].TaskId.size(), 36u);
    auto info = client.Response<ServiceSystemInfoResponse>(Simple(RK::GetSystemInfo));
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->SettingsPassword.empty());  // passwords never leave the service
    EXPECT_TRUE(info->ComputerProtection);
    EXPECT_TRUE(info->WebProtection);
    // Web protection judges packets only while computer protection is on as well: its
    // switch on, the clients are told at once that it is off all the same.
    EXPECT_EQ(client.Exchange(Simple(RK::DisableAllProtection)).first, 4);
    EXPECT_EQ(client.Exchange(Simple(RK::EnableWebProtection)).second, (std::vector<int>{39, 40}));
    auto webAlone = client.Response<ServiceSystemInfoResponse>(Simple(RK::GetSystemInfo));
    ASSERT_TRUE(webAlone);
    EXPECT_FALSE(webAlone->WebProtection);
    EXPECT_FALSE(webAlone->ComputerProtection);
    EXPECT_EQ(client.Exchange(Simple(RK::EnableAllProtection)).first, 5);
    EXPECT_TRUE(ProtectionsReportedOn(client));

    // The password set through request 44 is the one request 107 checks; the built-in one
    // no longer is.
    auto userPassword =
        client.Response<ServiceUserPassword>(With<RK::SetSettingsPassword>(password));
    ASSERT_TRUE(userPassword);
    EXPECT_TRUE(userPassword->Password.empty());
    for (const auto& [typed, valid] :
         {std::pair{password, true}, std::pair{defaultPassword, false}}) {
        auto answer = client.Response<ServiceVerifySettingsPasswordResponse>(
            With<RK::VerifySettingsPassword>(typed));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->IsValid, valid) << platform::ToUtf8(typed.Password);
    }

    // ... and in the database, as sqlite sees it.
    const std::string db = Database();
    EXPECT_EQ(QueryText(db, "SELECT FileTypesToBeScanned FROM SystemInfo"), "exe|Dll");
    EXPECT_EQ(QueryText(db, "SELECT MaxFileSizeToBeScanned FROM SystemInfo"), "21474836480");
    EXPECT_EQ(QueryText(db, "SELECT UpdatePeriod FROM SystemInfo"), "6");
    EXPECT_EQ(QueryText(db, "SELECT IsArchiveScanEnabled FROM SystemInfo"), "1");
    EXPECT_EQ(QueryText(db, "SELECT SuggestedAction FROM SystemInfo"), "2");
    EXPECT_EQ(QueryText(db, "SELECT FileName FROM WhiteList"), folder.string() + "/");
    EXPECT_EQ(QueryText(db, "SELECT SerialNumber FROM RemovableDiskWhiteList"), "12345");
    EXPECT_EQ(QueryText(db, "SELECT group_concat(TaskName, ',') FROM TimerDuty"),
              "Global Update,Nightly");
    EXPECT_EQ(QueryText(db, "SELECT FileName FROM TimerDutyCustomScan"), "/home");
    EXPECT_EQ(Count("DataShredder"), "2");
    EXPECT_EQ(QueryText(db, "SELECT Status FROM DataShredder"),
              "S\xC3\x84\xC2\xB1raya al\xC3\x84\xC2\xB1nd\xC3\x84\xC2\xB1");
    EXPECT_EQ(QueryText(db, "SELECT FileName FROM Analysis"), "/nonexistent/sample");
    EXPECT_EQ(QueryText(db, "SELECT Value FROM GlobalSettings WHERE Key = 'pass'")
                  .rfind("pbkdf2-sha256$", 0),
              0u);

    // An exclusion removed by its identifier, and one put back into quarantine.
    ServiceDoActionsWithIdRequest exclusionId;
    exclusionId.Id = std::stoi(QueryText(db, "SELECT Id FROM WhiteList"));
    auto [pathReply, pathEvents] = client.Exchange(With<RK::WhiteListPathAction>(exclusionId));
    EXPECT_EQ(pathReply, kEmpty);
    EXPECT_EQ(pathEvents, std::vector<int>{33});
    EXPECT_EQ(Count("WhiteList"), "0");
    // The excluded path is a folder: nothing is packed, so no quarantine record is made.
    EXPECT_EQ(Count("Quarantine"), "0");
    ASSERT_TRUE(client.Ask(With<RK::AddWhiteListEntries>(exclusions)));
    client.EventsUntilKind(EK::WhiteListPage);
    exclusionId.Id = std::stoi(QueryText(db, "SELECT Id FROM WhiteList"));
    auto [entryReply, entryEvents] = client.Exchange(With<RK::WhiteListEntryAction>(exclusionId));
    EXPECT_EQ(entryReply, kEmpty);
    EXPECT_EQ(entryEvents, std::vector<int>{33});
    EXPECT_EQ(Count("WhiteList"), "0");

    // A file's row is an administrator's (whatever the path holds) and keeps the content the
    // service read itself: its MD5 and its own size, never the size the client sent.
    const fs::path file = fs::path(root_) / "kept-out.bin";
    std::ofstream(file) << "abc";
    ServiceWhiteListData fileExclusion;
    fileExclusion.Items.resize(1);
    fileExclusion.Items[0].FileName = platform::FromUtf8(file.string());
    fileExclusion.Items[0].Size = 999;
    fileExclusion.RefreshList = true;
    ASSERT_TRUE(client.Ask(With<RK::AddWhiteListEntries>(fileExclusion)));
    client.EventsUntilKind(EK::WhiteListPage);
    EXPECT_EQ(QueryText(db, "SELECT Size || ' ' || MD5Hash || ' ' || Kind FROM WhiteList"),
              "3 900150983CD24FB0D6963F7D28E17F72 0");
    exclusionId.Id = std::stoi(QueryText(db, "SELECT Id FROM WhiteList"));
    ASSERT_TRUE(client.Ask(With<RK::WhiteListEntryAction>(exclusionId)));
    client.EventsUntilKind(EK::WhiteListPage);

    // A timed disable ends by turning its switch on again.
    DisableProtectionWithTimerActionRequest zero;
    zero.Switch = 2;
    ASSERT_TRUE(client.Ask(With<RK::DisableProtectionWithTimer>(zero)));
    std::vector<ServiceEvent> timed = client.EventsUntilKind(EK::WebProtectionEnabled);
    EXPECT_EQ(Kinds(timed), std::vector<int>{40});

    // The removable-disk whitelist entry goes again by its identifier.
    ServiceDoActionsWithIdRequest diskId;
    diskId.Id = std::stoi(QueryText(db, "SELECT Id FROM RemovableDiskWhiteList"));
    auto remaining = client.Response<ServiceGetRemovableDiskWhiteListResponse>(
        With<RK::DeleteRemovableDiskWhiteListEntry>(diskId));
    ASSERT_TRUE(remaining);
    EXPECT_TRUE(remaining->Items.empty());
}

TEST_F(DispatcherTest, ScanRequestsAnswerWithIncreasingTaskIdsAndTheTaskReportsItself) {
    Client client;
    ASSERT_TRUE(client.Connect());
    ServiceScanFilesRequest scan;
    scan.Paths = {platform::FromUtf8(root_)};
    scan.TaskName = u"custom";
    ServiceScanFilesRequest removable;
    int64_t previous = 0;
    const std::vector<SerializedObject> requests{
        With<RK::ScanFiles>(scan), With<RK::ScanRemovableDrives>(removable), Simple(RK::QuickScan),
        Simple(RK::FullScan)};
    for (size_t i = 0; i < requests.size(); ++i) {
        auto task = client.Response<ServiceScanTaskResponse>(requests[i]);
        ASSERT_TRUE(task);
        EXPECT_GT(task->TaskId, previous);
        previous = task->TaskId;
        int64_t id = task->TaskId;
        std::vector<ServiceEvent> events;
        // The quick and full scans would walk the machine: each is stopped once it has begun
        // (a task stopped before a worker takes it up ends without beginning).
        if (i + 2 >= requests.size()) {
            std::optional<ServiceEvent> began;
            events = client.EventsUntil(
                [id, &began](const ServiceEvent& e) {
                    auto begin = e.ArgumentAs<ServiceTaskBeginEventArgument>();
                    if (e.Kind != EK::TaskBegin || !begin || begin->TaskId != id) return false;
                    began = e;
                    return true;
                },
                std::chrono::seconds(120));
            ASSERT_TRUE(began);
            events.push_back(*began);
            ServiceManageScanTaskRequest stop;
            stop.TaskId = id;
            client.Ask(With<RK::StopScanTask>(stop));
        }
        std::vector<ServiceEvent> rest = client.EventsUntil(
            [id](const ServiceEvent& e) {
                auto end = e.ArgumentAs<ServiceScanTaskEndArgument>();
                return e.Kind == EK::TaskEnd && end && end->TaskId == id;
            },
            std::chrono::seconds(120));
        events.insert(events.end(), rest.begin(), rest.end());
        ASSERT_FALSE(events.empty());
        // The task's begin comes first; file events may follow before its end.
        auto begin = std::find_if(events.begin(), events.end(),
                                  [](const ServiceEvent& e) { return e.Kind == EK::TaskBegin; });
        ASSERT_NE(begin, events.end());
        EXPECT_EQ(QueryText(Database(), "SELECT COUNT(*) FROM ScanLogs WHERE EndDate!=0 AND TaskId=" +
                                        std::to_string(id)),
                  "1");
    }
}

constexpr std::string_view kTestFile =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
constexpr int kDetectionFiles = 100;

// A folder of `count` files the signatures detect, under the test's root.
fs::path DetectionFolder(const std::string& root, const std::string& name, int count = kDetectionFiles) {
    const fs::path folder = fs::path(root) / name;
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) std::ofstream(folder / ("d" + std::to_string(i) + ".com")) << kTestFile;
    return folder;
}

// A custom scan of the folder; its task id, 0 when none was made.
int64_t StartCustomScan(Client& client, const fs::path& folder) {
    ServiceScanFilesRequest scan;
    scan.Paths = {platform::FromUtf8(folder.string())};
    auto task = client.Response<ServiceScanTaskResponse>(With<RK::ScanFiles>(scan));
    return task ? task->TaskId : 0;
}

// Holds the task at its first detection, paused, so that what comes next finds it midway.
void PauseAtFirstDetection(Client& client, int64_t id) {
    client.EventsUntil(
        [id](const ServiceEvent& e) {
            auto end = e.ArgumentAs<ServiceFileEndEventArgument>();
            return e.Kind == EK::FileEnd && end && end->TaskId == id && end->IsInfected;
        },
        std::chrono::seconds(60));
    ServiceManageScanTaskRequest pause;
    pause.TaskId = id;
    pause.Pause = true;
    ASSERT_TRUE(client.Ask(With<RK::PauseResumeScanTask>(pause)));
}

// The task's end event.
std::shared_ptr<ServiceScanTaskEndArgument> AwaitEnd(Client& client, int64_t id) {
    std::shared_ptr<ServiceScanTaskEndArgument> ended;
    client.EventsUntil(
        [&](const ServiceEvent& e) {
            auto end = e.ArgumentAs<ServiceScanTaskEndArgument>();
            if (e.Kind != EK::TaskEnd || !end || end->TaskId != id) return false;
            ended = end;
            return true;
        },
        std::chrono::seconds(120));
    return ended;
}

// The scan logs as the service lists them to a client of its own (request 59, pages of
// event 31), by task.
std::map<int64_t, ScanLog> ListedLogs() {
    std::map<int64_t, ScanLog> logs;
    Client client;
    EXPECT_TRUE(client.Connect());
    EXPECT_TRUE(client.Synchronize());
    EXPECT_TRUE(client.Ask(Simple(RK::PageScanLogs)));
    client.EventsUntil(
        [&](const ServiceEvent& e) {
            auto page = e.ArgumentAs<ServiceScanLogsEventArgument>();
            if (e.Kind != EK::ScanLogsPage || !page) return false;
            for (const ScanLog& log : page->Items) logs[log.TaskId] = log;
            return page->IsLastPage;
        },
        std::chrono::seconds(60));
    return logs;
}

// A scan the service's stop cut short is told to its client as such before the connection
// closes, and kept, and listed over the protocol after the next start, as not finished
// with what it scanned until then; one a user stopped as stopped;
// one that ran to its end as finished. The logs a window lists as unacknowledged (request
// 67) and the last log of the type (request 77) say the same.
TEST_F(DispatcherTest, ScansCutShortByAStopOfTheServiceOrAUserAreListedAsSuchAfterARestart) {
    const fs::path clean = fs::path(root_) / "clean";
    fs::create_directories(clean);
    for (int i = 0; i < 3; ++i) std::ofstream(clean / ("c" + std::to_string(i))) << "plain " << i;
    const fs::path stopped = DetectionFolder(root_, "stopped");
    const fs::path cut = DetectionFolder(root_, "cut");
    Client client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Synchronize());

    const int64_t finished = StartCustomScan(client, clean);
    ASSERT_GT(finished, 0);
    auto finishedEnd = AwaitEnd(client, finished);
    ASSERT_TRUE(finishedEnd);
    EXPECT_EQ(finishedEnd->EndState, ScanEndFinished);

    const int64_t byUser = StartCustomScan(client, stopped);
    ASSERT_GT(byUser, 0);
    PauseAtFirstDetection(client, byUser);
    ServiceManageScanTaskRequest stop;
    stop.TaskId = byUser;
    ASSERT_TRUE(client.Ask(With<RK::StopScanTask>(stop)));
    auto byUserEnd = AwaitEnd(client, byUser);
    ASSERT_TRUE(byUserEnd);
    EXPECT_EQ(byUserEnd->EndState, ScanEndStopped);

    const int64_t byService = StartCustomScan(client, cut);
    ASSERT_GT(byService, 0);
    PauseAtFirstDetection(client, byService);
    const std::string details = "ScanLogDetails WHERE TaskId=" + std::to_string(byService);
    ASSERT_TRUE(Eventually([&] { return Count(details) != "0"; }, std::chrono::seconds(30)));
    StopService();
    // Its client heard how it ended, and how far it got, before the stop closed the
    // connection.
    const std::shared_ptr<ServiceScanTaskEndArgument> told = AwaitEnd(client, byService);
    ASSERT_TRUE(told) << "the stop closed the connection before the scan's end was told";
    EXPECT_EQ(told->EndState, ScanEndServiceStopped);
    StartService();
    WaitForDaemons();

    std::map<int64_t, ScanLog> logs = ListedLogs();
    ASSERT_TRUE(logs.contains(finished) && logs.contains(byUser) && logs.contains(byService))
        << logs.size() << " logs listed";
    EXPECT_EQ(logs[finished].EndState, ScanEndFinished);
    EXPECT_EQ(logs[finished].ScannedObjectsCount, 3);
    EXPECT_EQ(logs[byUser].EndState, ScanEndStopped);
    EXPECT_EQ(logs[byUser].ScannedObjectsCount, byUserEnd->ScannedObjectCount);
    const ScanLog& cutShort = logs[byService];
    EXPECT_EQ(cutShort.EndState, ScanEndServiceStopped);
    EXPECT_GT(cutShort.EndDate, 0);
    EXPECT_FALSE(cutShort.IsCompleted);
    // What it scanned before the stop: its detections so far, and not the whole folder.
    EXPECT_GE(cutShort.InfectedObjectsCount, 1);
    EXPECT_GE(cutShort.ScannedObjectsCount, cutShort.InfectedObjectsCount);
    EXPECT_LT(cutShort.ScannedObjectsCount, kDetectionFiles)
        << "the scan was not midway when the service stopped";
    EXPECT_EQ(told->ScannedObjectCount, cutShort.ScannedObjectsCount);

    Client after(false);
    ASSERT_TRUE(after.Connect());
    ServiceGetScanLogsWithTaskTypeRequest custom;
    custom.ScanType = ScanTypeCustom;
    auto pending = after.Response<ServiceScanLogsWithTaskTypeResponse>(With<RK::GetScanLogsWithTaskType>(custom));
    ASSERT_TRUE(pending);
    std::map<int64_t, int32_t> pendingStates;
    for (const ScanLog& log : pending->Items) pendingStates[log.TaskId] = log.EndState;
    EXPECT_EQ(pendingStates, (std::map<int64_t, int32_t>{{finished, ScanEndFinished},
                                                         {byUser, ScanEndStopped},
                                                         {byService, ScanEndServiceStopped}}));
    auto last = after.Response<ServiceLastScanLogWithTaskTypeResponse>(
        With<RK::GetLastScanLogWithTaskType>(custom));
    ASSERT_TRUE(last);
    ASSERT_TRUE(logs.contains(last->Log.TaskId));
    EXPECT_EQ(last->Log.EndState, logs[last->Log.TaskId].EndState);
}

// A scan cut short by a kill: the next start closes its log as cut short, ended but not
// completed, at the last moment it was known running (kept every second, paused too) with
// what it had scanned then (its clean files too), its counts no fewer than the detections
// it recorded, and lists it so, under its path (its client named it not).
TEST_F(DispatcherTest, AScanKilledMidwayIsClosedAsCutShortAtTheNextStart) {
    const fs::path folder = DetectionFolder(root_, "detections");
    for (int i = 0; i < 1000; ++i) std::ofstream(folder / ("c" + std::to_string(i) + ".txt")) << "clean " << i;
    Client client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Synchronize());
    const int64_t id = StartCustomScan(client, folder);
    ASSERT_GT(id, 0);
    PauseAtFirstDetection(client, id);
    const int64_t pausedAt = std::time(nullptr);
    const std::string log = "ScanLogs WHERE TaskId=" + std::to_string(id);
    const std::string details = "ScanLogDetails WHERE TaskId=" + std::to_string(id);
    ASSERT_TRUE(Eventually([&] { return Count(details) != "0"; }, std::chrono::seconds(30)));
    // Paused, it is still known running, second by second.
    ASSERT_TRUE(Eventually(
        [&] {
            const std::string at = QueryText(Database(), "SELECT LastRunningDate FROM " + log);
            return !at.empty() && std::stoll(at) >= pausedAt + 2;
        },
        std::chrono::seconds(30)))
        << QueryText(Database(), "SELECT LastRunningDate FROM " + log);
    ServiceGetLastScanValuesRequest asked;
    asked.TaskId = id;
    auto live = client.Response<ServiceGetLastScanValuesResponse>(With<RK::GetLastScanValues>(asked));
    ASSERT_TRUE(live);
    const int64_t killedAt = std::time(nullptr);
    KillService();
    const std::string rows = Count(details);
    ASSERT_EQ(QueryText(Database(), "SELECT COUNT(*) FROM " + log + " AND IFNULL(EndDate, 0) = 0"), "1")
        << "the scan was not midway when the service was killed";
    ASSERT_LT(std::stoi(rows), kDetectionFiles);

    StartService();
    WaitForDaemons();
    std::map<int64_t, ScanLog> logs = ListedLogs();
    ASSERT_TRUE(logs.contains(id)) << ServiceLog();
    const ScanLog& cut = logs[id];
    EXPECT_FALSE(cut.IsCompleted);
    EXPECT_EQ(cut.EndState, ScanEndCutShort);
    EXPECT_EQ(cut.TaskName, platform::FromUtf8(folder.string()));
    // Its end is the last second it was known running, within a second of the kill (the
    // seconds are whole), never the restart.
    EXPECT_GE(cut.EndDate, killedAt - 2);
    EXPECT_LE(cut.EndDate, killedAt);
    // The live count lags the file last judged by one at most.
    EXPECT_GE(cut.ScannedObjectsCount, live->InfectedObjectCount);
    EXPECT_LE(cut.ScannedObjectsCount, live->InfectedObjectCount + 1);
    EXPECT_EQ(Count(log + " AND InfectedObjectsCount >= " + rows + " AND ScannedObjectsCount >= " + rows),
              "1")
        << rows << " detail rows; counts "
        << QueryText(Database(), "SELECT InfectedObjectsCount || ' ' || ScannedObjectsCount FROM " + log);
    EXPECT_EQ(Count(details), rows);
}

TEST_F(DispatcherTest, PagesSevenQuarantineRecordsAsFiveAndTwo) {
    Client client;
    ASSERT_TRUE(client.Connect());
    ServiceQuarantineData files;
    for (int i = 0; i < 7; ++i) {
        Quarantine record;
        record.Id =
            platform::FromUtf8("0000000" + std::to_string(i) + "-0000-4000-8000-000000000000");
        // Records are made only for files that were packed.
        const std::string path = root_ + "/file-" + std::to_string(i);
        std::ofstream(path) << "content " << i;
        record.Name = platform::FromUtf8(path);
        record.Reason = u"Test";
        files.Items.push_back(record);
    }
    ASSERT_TRUE(client.Ask(With<RK::QuarantineFiles>(files)));
    EXPECT_EQ(Count("Quarantine"), "7");

    ASSERT_TRUE(client.Ask(Simple(RK::PageQuarantineList)));
    std::vector<ServiceEvent> pages = client.EventsUntil([](const ServiceEvent& e) {
        auto page = e.ArgumentAs<ServiceQuarantineEventArgument>();
        return page && page->IsLastPage;
    });
    ASSERT_EQ(pages.size(), 2u);
    auto first = pages[0].ArgumentAs<ServiceQuarantineEventArgument>();
    auto second = pages[1].ArgumentAs<ServiceQuarantineEventArgument>();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->Items.size(), 5u);
    EXPECT_TRUE(first->IsFirstPage);
    EXPECT_EQ(second->Items.size(), 2u);
    EXPECT_FALSE(second->IsFirstPage);
    EXPECT_FALSE(second->IsLastPage);

    // The scan logs hold the real-time log alone: one page, then the closing one.
    ASSERT_TRUE(client.Ask(Simple(RK::PageScanLogs)));
    std::vector<ServiceEvent> logs = client.EventsUntil([](const ServiceEvent& e) {
        auto page = e.ArgumentAs<ServiceScanLogsEventArgument>();
        return page && page->IsLastPage;
    });
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].ArgumentAs<ServiceScanLogsEventArgument>()->Items.size(), 1u);
    // The other lists on an empty table: one closing page each.
    ASSERT_TRUE(client.Ask(Simple(RK::PageWebThreats)));
    EXPECT_TRUE(client.EventsUntilKind(EK::WebThreatsPage).empty());
    ServiceGetScanLogDetailsRequest details;
    ASSERT_TRUE(client.Ask(With<RK::PageScanLogDetails>(details)));
    EXPECT_TRUE(client.EventsUntilKind(EK::ScanLogDetailsPage).empty());
    ASSERT_TRUE(client.Ask(Simple(RK::DeleteAllWebThreatLogEntries)));
    EXPECT_TRUE(client.EventsUntilKind(EK::WebThreatsPage).empty());

    // Deleting every item restarts the list, which then only closes.
    ASSERT_TRUE(client.Ask(Simple(RK::DeleteAllQuarantine)));
    std::vector<ServiceEvent> after = client.EventsUntil([](const ServiceEvent& e) {
        auto page = e.ArgumentAs<ServiceQuarantineEventArgument>();
        return page && page->IsLastPage && page->IsFirstPage;
    });
    EXPECT_TRUE(after.empty());
    EXPECT_EQ(Count("Quarantine"), "0");
}

}  // namespace
