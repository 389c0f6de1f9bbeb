// The service program answering every request kind over its sockets: installed into an
// empty VELNOR_ROOT, run through the runner, asked by clients of this test (one of them as
// another user through setpriv), its stores read back with SQLite.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/envelopes.h"
#include "ipc/pipe.h"
#include "platform/text.h"
#include "support/query_text.h"

namespace {

namespace fs = std::filesystem;
using Kestrin::Pipe;
using RK = ServiceRequestKind;
using EK = ServiceEventKind;

const std::string kBin = VELNOR_BIN_DIR;
const std::string kProgram = kBin + "/Velnor.Windows.Service";
constexpr int kEmpty = -1;  // the empty reply
// Set in the environment of the copy of this test that runs as another user.
constexpr const char* kOtherUserRoot = "VELNOR_DISPATCH_OTHER_USER_ROOT";

using host_test::QueryText;

int CountEntries(const std::string& folder) {
    int count = 0;
    std::error_code error;
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        ++count;
    }
    return count;
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A client of the service: the request pipe, and optionally the events pipe, whose events a
// thread of its own collects.
class Client {
  public:
    explicit Client(bool withEvents = true)
        : requests_(u"\\\\.\\pipe\\velnor", Pipe::ClientEnd, 0),
          events_(u"\\\\.\\pipe\\velnor-events", Pipe::ClientEnd, 0),
          withEvents_(withEvents) {}
    ~Client() {
        requests_.Close();
        events_.Close();
        if (reader_.joinable()) reader_.join();
    }

    bool Connect() {
        if (!Eventually([&] { return requests_.Connect(); }, std::chrono::seconds(30)))
            return false;
        if (!withEvents_) return true;
        if (!Eventually([&] { return events_.Connect(); }, std::chrono::seconds(10))) return false;
        reader_ = std::thread([this] {
            for (;;) {
                SerializedObject message = events_.ReadMessage();
                if (message.Empty() && events_.GetState() != Pipe::Connected) break;
                std::lock_guard hold(lock_);
                received_.push_back(message);
                arrived_.notify_all();
            }
        });
        return true;
    }

    // The reply to one request; nullopt when the pipe broke.
    std::optional<SerializedObject> Ask(const SerializedObject& request) {
        if (!requests_.WriteMessage(request)) return std::nullopt;
        SerializedObject reply = requests_.ReadMessage();
        if (reply.Empty() && requests_.GetState() != Pipe::Connected) return std::nullopt;
        return reply;
    }

    // Events until (and without) the first for which `last` holds.
    std::vector<ServiceEvent> EventsUntil(
        const std::function<bool(const ServiceEvent&)>& last,
        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::vector<ServiceEvent> events;
        std::unique_lock hold(lock_);
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (!arrived_.wait_until(hold, deadline, [&] { return !received_.empty(); })) {
                ADD_FAILURE() << "an awaited event did not come";
                return events;
            }
            SerializedObject message = received_.front();
            received_.pop_front();
            ServiceEvent event;
            BinaryReader reader(message);
            event.Deserialize(reader);
            if (last(event)) return events;
            events.push_back(event);
        }
    }
    std::vector<ServiceEvent> EventsUntilKind(EK kind) {
        return EventsUntil([kind](const ServiceEvent& e) { return e.Kind == kind; });
    }

    // Sends the request, then the marker request 56, whose event 29 closes the events of the
    // first: the service broadcasts a request's own events before it handles the next one.
    std::pair<int, std::vector<int>> Exchange(const SerializedObject& request) {
        std::optional<SerializedObject> reply = Ask(request);
        EXPECT_TRUE(reply.has_value());
        EXPECT_TRUE(Ask(ServiceRequest::MakeSimple(RK::BroadcastEvent29)).has_value());
        std::vector<int> kinds;
        for (const ServiceEvent& event : EventsUntilKind(EK::Event29)) {
            kinds.push_back(static_cast<int>(event.Kind));
        }
        int replyKind = kEmpty;
        if (reply && !reply->Empty()) {
            ServiceResponse response;
            BinaryReader reader(*reply);
            response.Deserialize(reader);
            replyKind = static_cast<int>(response.Kind);
        }
        return {replyKind, kinds};
    }

    template <class T>
    std::shared_ptr<T> Response(const SerializedObject& request) {
        std::optional<SerializedObject> reply = Ask(request);
        if (!reply || reply->Empty()) return nullptr;
        ServiceResponse response;
        BinaryReader reader(*reply);
        response.Deserialize(reader);
        return response.ArgumentAs<T>();
    }

  private:
    Pipe requests_;
    Pipe events_;
    bool withEvents_;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<SerializedObject> received_;
};

SerializedObject Simple(RK kind) { return ServiceRequest::MakeSimple(kind); }
template <RK K>
SerializedObject With(const typename RequestArgument<K>::type& argument) {
    return ServiceRequest::Make<K>(argument);
}

// The installed service, run through the runner for the length of a test.
class DispatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/velnor-dispatch-XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::chmod(root_.c_str(), 0755);  // the other user reaches the sockets through it
        ASSERT_EQ(Run({kProgram, "--install"}), 0);
        // The file-filter and network-filter daemons count as running while their pid files
        // name a live process (this test): the service then reports protection on, as it
        // does beside its daemons.
        const fs::path run = fs::path(root_) / "run/velnor";
        fs::create_directories(run);
        for (const char* daemon : {"vfsflt", "vnetflt"}) {
            std::ofstream(run / (std::string(daemon) + ".pid")) << getpid() << "\n";
        }
        log_ = root_ + "/service.log";
        runner_ = fork();
        if (runner_ == 0) {
            int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            setenv("VELNOR_ROOT", root_.c_str(), 1);
            unsetenv("JOURNAL_STREAM");
            std::string runner = kBin + "/velnor-service-runner";
            execl(runner.c_str(), runner.c_str(), kProgram.c_str(), nullptr);
            _exit(127);
        }
        ::setenv("VELNOR_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        kill(runner_, SIGTERM);
        int status = 0;
        waitpid(runner_, &status, 0);
        if (HasFailure()) std::cerr << ServiceLog();
        fs::remove_all(root_);
    }

    int Run(std::vector<std::string> argv) {
        pid_t child = fork();
        if (child == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            setenv("VELNOR_ROOT", root_.c_str(), 1);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    std::string ServiceLog() const {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The service program: the runner's child.
    pid_t ServicePid() const {
        std::ifstream in("/proc/" + std::to_string(runner_) + "/task/" + std::to_string(runner_) +
                         "/children");
        pid_t pid = 0;
        in >> pid;
        return pid;
    }
    std::string Database() const { return root_ + "/var/lib/VELNOR/Granite/Velnor.db"; }
    std::string Count(const std::string& table) const {
        return QueryText(Database(), "SELECT COUNT(*) FROM " + table);
    }

    std::string root_;
    std::string log_;
    pid_t runner_ = -1;
};

std::vector<int> Kinds(const std::vector<ServiceEvent>& events) {
    std::vector<int> kinds;
    for (const ServiceEvent& event : events) kinds.push_back(static_cast<int>(event.Kind));
    return kinds;
}

TEST_F(DispatcherTest, AnswersEveryRequestKindAsTheTablesSay) {
    Client client;
    ASSERT_TRUE(client.Connect());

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
        {Simple(RK::ApplyUpdatesNow), kEmpty, {}},
        {With<RK::SaveSettings>(settings), kEmpty, {}},
        {Simple(static_cast<RK>(6)), kEmpty, {}},
        {Simple(static_cast<RK>(7)), kEmpty, {}},
        {Simple(static_cast<RK>(8)), kEmpty, {}},
        {With<RK::RestoreQuarantineItems>(noIds), kEmpty, {}},
        {With<RK::RestoreQuarantineItemToLocation>(restore), kEmpty, {}},
        {With<RK::RestoreQuarantineItemsEx>(noIds), kEmpty, {}},
        {With<RK::DeleteQuarantineItems>(noIds), kEmpty, {}},
        {With<RK::SendQuarantineItemsToAnalysis>(noIds), kEmpty, {}},
        {Simple(RK::DisableAllProtection), 4, {}},
        {With<RK::DisableProtectionWithTimer>(outOfRange), kEmpty, {}},
        {Simple(RK::EnableAllProtection), 5, {}},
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
        {Simple(RK::CheckForUpdates), kEmpty, {}},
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
        {Simple(RK::PageAllScanLogDetails), kEmpty, {32}},
        {Simple(RK::GetAllScanLogAvailable), 33, {}},
        {With<RK::GetLastScanValues>(values), 34, {}},
        {With<RK::Unhandled85>(noIds), kEmpty, {}},
        {With<RK::SetArchiveScan>(archive), kEmpty, {}},
        {Simple(RK::GetArchiveScan), 35, {}},
        {With<RK::SetSuspiciousScan>(suspicious), kEmpty, {}},
        {Simple(RK::GetSuspiciousScan), 36, {}},
        {With<RK::SetSuggestedAction>(action), kEmpty, {}},
        {Simple(RK::GetSuggestedAction), 37, {}},
        {Simple(RK::EnableAllProtection), 5, {}},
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
        auto [reply, events] = client.Exchange(c.request);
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
    ASSERT_EQ(duties->Tasks.size(), 1u);
    EXPECT_EQ(duties->Tasks[0].TaskName, u"Nightly");
    EXPECT_EQ(duties->Tasks[0].TaskId.size(), 36u);
    auto info = client.Response<ServiceSystemInfoResponse>(Simple(RK::GetSystemInfo));
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->SettingsPassword.empty());  // passwords never leave the service
    EXPECT_TRUE(info->ComputerProtection);
    auto userPassword =
        client.Response<ServiceUserPassword>(With<RK::SetSettingsPassword>(password));
    ASSERT_TRUE(userPassword);
    EXPECT_TRUE(userPassword->Password.empty());
    auto wrong = client.Response<ServiceVerifySettingsPasswordResponse>(
        With<RK::VerifySettingsPassword>(password));
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(wrong->IsValid);

    // ... and in the database, as sqlite sees it.
    const std::string db = Database();
    EXPECT_EQ(QueryText(db, "SELECT FileTypesToBeScanned FROM SystemInfo"), "exe|Dll");
    EXPECT_EQ(QueryText(db, "SELECT MaxFileSizeToBeScanned FROM SystemInfo"), "21474836480");
    EXPECT_EQ(QueryText(db, "SELECT UpdatePeriod FROM SystemInfo"), "6");
    EXPECT_EQ(QueryText(db, "SELECT IsArchiveScanEnabled FROM SystemInfo"), "1");
    EXPECT_EQ(QueryText(db, "SELECT SuggestedAction FROM SystemInfo"), "2");
    EXPECT_EQ(QueryText(db, "SELECT FileName FROM WhiteList"), folder.string() + "/");
    EXPECT_EQ(QueryText(db, "SELECT SerialNumber FROM RemovableDiskWhiteList"), "12345");
    EXPECT_EQ(QueryText(db, "SELECT TaskName FROM TimerDuty"), "Nightly");
    EXPECT_EQ(QueryText(db, "SELECT FileName FROM TimerDutyCustomScan"), "/home");
    EXPECT_EQ(Count("DataShredder"), "2");
    EXPECT_EQ(QueryText(db, "SELECT Status FROM DataShredder"),
              "S\xC3\x84\xC2\xB1raya al\xC3\x84\xC2\xB1nd\xC3\x84\xC2\xB1");
    EXPECT_EQ(QueryText(db, "SELECT FileName FROM Analysis"), "/nonexistent/sample");
    EXPECT_EQ(Count("Account"), "2");
    EXPECT_EQ(QueryText(db, "SELECT Password FROM Account").rfind("pbkdf2-sha256$", 0), 0u);

    // An exclusion removed by its identifier, and one put back into quarantine.
    ServiceDoActionsWithIdRequest exclusionId;
    exclusionId.Id = std::stoi(QueryText(db, "SELECT Id FROM WhiteList"));
    auto [pathReply, pathEvents] = client.Exchange(With<RK::WhiteListPathAction>(exclusionId));
    EXPECT_EQ(pathReply, kEmpty);
    EXPECT_EQ(pathEvents, std::vector<int>{33});
    EXPECT_EQ(Count("WhiteList"), "0");
    EXPECT_EQ(QueryText(db, "SELECT Reason FROM Quarantine"), "Undefined");
    ASSERT_TRUE(client.Ask(With<RK::AddWhiteListEntries>(exclusions)));
    client.EventsUntilKind(EK::WhiteListPage);
    exclusionId.Id = std::stoi(QueryText(db, "SELECT Id FROM WhiteList"));
    auto [entryReply, entryEvents] = client.Exchange(With<RK::WhiteListEntryAction>(exclusionId));
    EXPECT_EQ(entryReply, kEmpty);
    EXPECT_EQ(entryEvents, std::vector<int>{33});
    EXPECT_EQ(Count("WhiteList"), "0");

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
    for (const SerializedObject& request :
         {With<RK::ScanFiles>(scan), With<RK::ScanRemovableDrives>(removable),
          Simple(RK::QuickScan), Simple(RK::FullScan)}) {
        auto task = client.Response<ServiceScanTaskResponse>(request);
        ASSERT_TRUE(task);
        EXPECT_GT(task->TaskId, previous);
        previous = task->TaskId;
        int64_t id = task->TaskId;
        std::vector<ServiceEvent> events = client.EventsUntil([id](const ServiceEvent& e) {
            auto end = e.ArgumentAs<ServiceScanTaskEndArgument>();
            return e.Kind == EK::TaskEnd && end && end->TaskId == id;
        });
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().Kind, EK::TaskBegin);
        EXPECT_EQ(QueryText(Database(), "SELECT COUNT(*) FROM ScanLogs WHERE EndDate!=0 AND TaskId=" +
                                        std::to_string(id)),
                  "1");
    }
}

TEST_F(DispatcherTest, PagesSevenQuarantineRecordsAsFiveAndTwo) {
    Client client;
    ASSERT_TRUE(client.Connect());
    ServiceQuarantineData files;
    for (int i = 0; i < 7; ++i) {
        Quarantine record;
        record.Id =
            platform::FromUtf8("0000000" + std::to_string(i) + "-0000-4000-8000-000000000000");
        record.Name = platform::FromUtf8(root_ + "/missing-" + std::to_string(i));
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

// Runs only inside the copy of this program that the next test starts through setpriv.
TEST(DispatcherOtherUser, IsRefusedPrivilegedKindsAndServedOpenOnes) {
    const char* root = std::getenv(kOtherUserRoot);
    if (root == nullptr) GTEST_SKIP() << "run by DispatcherTest.AnotherUser";
    ASSERT_NE(getuid(), 0u);
    ::setenv("VELNOR_ROOT", root, 1);
    Client client;
    ASSERT_TRUE(client.Connect());
    ServiceWhiteListData exclusions;
    WhiteListData exclusion;
    exclusion.FileName = u"/etc";
    exclusions.Items = {exclusion};
    exclusions.RefreshList = true;
    DisableProtectionWithTimerActionRequest timed;
    timed.Minutes = 60;
    timed.Switch = 1;
    ServiceUserPassword password;
    password.Password = u"mine";
    const SerializedObject refused[] = {
        Simple(RK::DisableAllProtection),          Simple(RK::DisableAllProtectionNotify),
        Simple(RK::DisableWebProtection),          Simple(RK::DisableProtectionSwitch3),
        Simple(RK::DisableNotifications),          Simple(RK::DisableQuarantine),
        Simple(RK::DeleteAllQuarantine),           Simple(RK::SaveScanSettings),
        With<RK::AddWhiteListEntries>(exclusions), With<RK::DisableProtectionWithTimer>(timed),
        With<RK::SetSettingsPassword>(password),
    };
    for (const SerializedObject& request : refused) {
        auto [reply, events] = client.Exchange(request);
        EXPECT_EQ(reply, kEmpty);
        EXPECT_TRUE(events.empty());
    }
    auto info = client.Response<ServiceSystemInfoResponse>(Simple(RK::GetSystemInfo));
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->ComputerProtection);
    EXPECT_TRUE(info->WebProtection);
    EXPECT_TRUE(info->ProtectionSwitch3);
    EXPECT_FALSE(info->NotificationsDisabled);
    EXPECT_EQ(client.Exchange(Simple(RK::GetMaxFileSizeToBeScanned)).first, 22);
    EXPECT_EQ(client.Exchange(Simple(RK::EnableAllProtectionNotify)).second, std::vector<int>{10});
    // A scan the user starts is the user's to stop.
    auto task = client.Response<ServiceScanTaskResponse>(Simple(RK::QuickScan));
    ASSERT_TRUE(task);
}

TEST_F(DispatcherTest, AnotherUser) {
    std::string self = fs::read_symlink("/proc/self/exe").string();
    pid_t child = fork();
    if (child == 0) {
        setenv(kOtherUserRoot, root_.c_str(), 1);
        execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
              self.c_str(), "--gtest_filter=DispatcherOtherUser.*", nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Count("WhiteList"), "0");
    EXPECT_EQ(Count("Account"), "0");
    Client admin;
    ASSERT_TRUE(admin.Connect());
    auto info = admin.Response<ServiceSystemInfoResponse>(Simple(RK::GetSystemInfo));
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->ComputerProtection);
    EXPECT_NE(ServiceLog().find("refused: uid 65534"), std::string::npos);
}

TEST_F(DispatcherTest, SurvivesMalformedMessagesAndAHundredClientsAtOnce) {
    {
        Client client(false);
        ASSERT_TRUE(client.Connect());
        // A list count far beyond the bytes that follow, and a kind cut short.
        const uint8_t truncated[] = {4, 0, 0, 0, 0xff, 0xff, 0xff, 0x0f};
        const uint8_t shortKind[] = {36, 0};
        for (const SerializedObject& bad : {SerializedObject(truncated, sizeof truncated),
                                            SerializedObject(shortKind, sizeof shortKind)}) {
            auto reply = client.Ask(bad);
            ASSERT_TRUE(reply.has_value());
            EXPECT_TRUE(reply->Empty());
        }
        EXPECT_TRUE(client.Response<ServiceSystemInfoResponse>(Simple(RK::GetSystemInfo)));
    }
    // The failure is logged under the kind the message names.
    EXPECT_TRUE(Eventually([&] { return ServiceLog().find("Request 4 failed") != std::string::npos; },
                           std::chrono::seconds(10)))
        << ServiceLog();
    const pid_t service = ServicePid();
    ASSERT_GT(service, 0);
    const std::string proc = "/proc/" + std::to_string(service);
    // Settled: the connection just closed has been retired.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int descriptors = CountEntries(proc + "/fd");
    const int threads = CountEntries(proc + "/task");

    constexpr int kClients = 100;
    constexpr int kRequests = 1000;
    const RK kinds[] = {RK::GetMaxFileSizeToBeScanned, RK::GetAutoUpdateFeatures,
                        RK::GetFileTypesToBeScanned, RK::GetSystemInfo};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            Client client(false);
            if (!client.Connect()) return;
            for (int r = 0; r < kRequests; ++r) {
                auto reply = client.Ask(Simple(kinds[(i + r) % 4]));
                if (reply && !reply->Empty()) ++answered;
            }
        });
    }
    for (std::thread& thread : clients) thread.join();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(answered.load(), kClients * kRequests);
    std::cout << "[ figures  ] " << kClients * kRequests << " requests from " << kClients
              << " clients in " << seconds
              << " s: " << static_cast<long>(kClients * kRequests / seconds) << " requests/s\n";

    EXPECT_TRUE(Eventually([&] { return CountEntries(proc + "/fd") <= descriptors; },
                           std::chrono::seconds(20)))
        << CountEntries(proc + "/fd") << " descriptors, " << descriptors << " before";
    EXPECT_TRUE(Eventually([&] { return CountEntries(proc + "/task") <= threads; },
                           std::chrono::seconds(20)))
        << CountEntries(proc + "/task") << " threads, " << threads << " before";
    EXPECT_EQ(kill(service, 0), 0);
}

}  // namespace
