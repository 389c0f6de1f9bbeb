// What the service's own work does for one user and tells the others, against the installed
// service in a network namespace of its own: a scheduled scan that a non-root administrator
// stored, and its quick scan, run with that administrator's rights and name nothing inside
// a root-only folder or another user's home; root's scan starts within a second while
// sixteen tasks of other users wait paused, and an administrator's scheduled scans count
// against its own caps while what they quarantine counts against each file's owner; an
// ordinary user lists and hears none of the scheduled scans, shred
// paths, analysis submissions and blocked names of others; an administrator's exclusions
// and submissions tell it nothing of a folder it cannot look into.
//
// The other users are copies of this program run under their uids (support/user_roles.h);
// the test itself, as root, prepares the files, moves the scheduler's clock and judges.
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <set>
#include <sstream>

#include "support/user_roles.h"

namespace {

using namespace service_session;
using namespace user_roles;

constexpr uid_t kAdmin = 4242;  // not root; in the admin group below
constexpr const char* kAdminGroup = "users";
constexpr uid_t kOrdinary = 65534;  // in no group of the suite
constexpr uid_t kNeighbour = 5005;  // another user, whose home is 0700
constexpr uid_t kFirstFlooder = 5001;
constexpr const char* kEicar =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// 2026-01-01 00:00:30 UTC: the scheduler's clock when the service starts.
constexpr int64_t kClockStart = 1767225630;

std::string RoleRoot() {
    const char* root = std::getenv(kRootVariable);
    return root == nullptr ? std::string() : root;
}

std::string Signals() { return std::getenv(kSignalsVariable); }

// A scheduled custom scan of the paths, due at every minute of the scheduler's clock.
ServiceSetTimerSettingsRequest EveryMinute(const std::vector<std::string>& paths) {
    ServiceSetTimerSettingsRequest task;
    task.Type = 1;
    task.ScanType = 3;
    task.Work = 4;
    task.TaskRepeatValue = u"0";
    task.TaskName = u"every minute";
    for (const std::string& path : paths) task.CustomScanPaths.push_back(platform::FromUtf8(path));
    return task;
}

// Maps a file executable in this process for its life, as a program maps its libraries.
class Mapping {
  public:
    explicit Mapping(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        at_ = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
        ::close(fd);
    }
    ~Mapping() {
        if (at_ != MAP_FAILED) ::munmap(at_, 4096);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    bool Mapped() const { return at_ != MAP_FAILED; }

  private:
    void* at_ = MAP_FAILED;
};

// The paths a client heard of in the events of one task up to its end, and those reported
// infected; the task is the first of type `type` to begin, or `id` when given.
struct Heard {
    int64_t task = 0;
    std::set<std::string> paths, infected;
};
Heard HearTask(Client& client, int32_t type, int64_t id = 0) {
    Heard heard;
    heard.task = id;
    client.EventsUntil(
        [&](const ServiceEvent& event) {
            if (event.Kind == EK::TaskBegin && heard.task == 0 &&
                event.ArgumentAs<ServiceTaskBeginEventArgument>()->Type == type) {
                heard.task = event.ArgumentAs<ServiceTaskBeginEventArgument>()->TaskId;
            }
            if (heard.task == 0 || TaskOf(event) != heard.task) return false;
            if (event.Kind == EK::FileBegin) {
                heard.paths.insert(
                    platform::ToUtf8(event.ArgumentAs<ServiceFileBeginEventArgument>()->Path));
            } else if (event.Kind == EK::FileEnd) {
                auto end = event.ArgumentAs<ServiceFileEndEventArgument>();
                heard.paths.insert(platform::ToUtf8(end->Path));
                if (end->IsInfected) heard.infected.insert(platform::ToUtf8(end->Path));
            }
            return event.Kind == EK::TaskEnd;
        },
        std::chrono::seconds(120));
    return heard;
}

std::string Lines(const std::set<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += item + "\n";
    return text;
}

std::set<std::string> LinesOf(const std::string& text) {
    std::set<std::string> items;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) items.insert(line);
    return items;
}

// ---- The roles --------------------------------------------------------------------------------

class OwnerRightsRole : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = RoleRoot();
        ASSERT_FALSE(root_.empty());
        ASSERT_NE(::getuid(), 0u);
        ::setenv("VELNOR_ROOT", root_.c_str(), 1);
    }
    std::string root_;
};

// Stores a scheduled scan of a root-only folder, another user's home and a folder of its
// group, hears it run, lists every scan log detail, then runs a quick scan while it maps a
// detection of its own: everything it heard and listed goes back to the test.
ENTRY_POINT_F(OwnerRightsRole, AdministratorSchedulesAndQuickScans) {
    Client client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Synchronize());
    ASSERT_TRUE(client.Ask(With<RK::SaveScheduledScan>(
        EveryMinute({root_ + "/secret", root_ + "/home-" + std::to_string(kNeighbour),
                     root_ + "/for-admins"}))));
    Signal(Signals(), "saved");
    Heard scheduled = HearTask(client, ScanTypeCustom);
    ASSERT_NE(scheduled.task, 0);

    std::set<std::string> listed;
    ASSERT_TRUE(client.Ask(Simple(RK::PageAllScanLogDetails)));
    client.EventsUntil([&](const ServiceEvent& event) {
        if (event.Kind != EK::ScanLogDetailsPage) return false;
        auto page = event.ArgumentAs<ServiceScanLogDetailsEventArgument>();
        for (const ScanLogDetail& row : page->Items) listed.insert(platform::ToUtf8(row.FileName));
        return page->IsLastPage;
    });

    const Mapping own(root_ + "/admin-home/image.com");
    ASSERT_TRUE(own.Mapped());
    auto quick = client.Response<ServiceScanTaskResponse>(Simple(RK::QuickScan));
    ASSERT_TRUE(quick);
    Heard quickly = HearTask(client, ScanTypeQuick, quick->TaskId);

    std::set<std::string> everything = scheduled.paths;
    everything.insert(listed.begin(), listed.end());
    everything.insert(quickly.paths.begin(), quickly.paths.end());
    Signal(Signals(), "infected", Lines(scheduled.infected) + Lines(quickly.infected));
    Signal(Signals(), "done", Lines(everything));
}

// Stores a scheduled scan of a folder of its own that holds another user's file, and hears
// it run to its end: the paths reported infected go back to the test.
ENTRY_POINT_F(OwnerRightsRole, AdministratorSchedulesAScanOfAnothersFile) {
    Client client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Synchronize());
    ASSERT_TRUE(client.Ask(With<RK::SaveScheduledScan>(EveryMinute({root_ + "/drop"}))));
    Signal(Signals(), "saved");
    const Heard scheduled = HearTask(client, ScanTypeCustom);
    ASSERT_NE(scheduled.task, 0);
    Signal(Signals(), "done", Lines(scheduled.infected));
}

// Starts four scans of a large folder and pauses each at once.
ENTRY_POINT_F(OwnerRightsRole, UserPausesFourScans) {
    Client client(false);
    ASSERT_TRUE(client.Connect());
    ServiceScanFilesRequest scan;
    scan.Paths = {platform::FromUtf8(root_ + "/many")};
    for (int i = 0; i < 4; ++i) {
        auto task = client.Response<ServiceScanTaskResponse>(With<RK::ScanFiles>(scan));
        ASSERT_TRUE(task);
        ASSERT_NE(task->TaskId, 0);
        ServiceManageScanTaskRequest pause;
        pause.TaskId = task->TaskId;
        pause.Pause = true;
        ASSERT_TRUE(client.Ask(With<RK::PauseResumeScanTask>(pause)));
    }
}

// Stores sixteen scheduled scans of a large folder and pauses each of its tasks as it
// begins, until eight have begun.
ENTRY_POINT_F(OwnerRightsRole, AdministratorPausesItsScheduledScans) {
    Client client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Synchronize());
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(client.Ask(With<RK::SaveScheduledScan>(EveryMinute({root_ + "/many"}))));
    }
    Signal(Signals(), "stored");
    int begun = 0;
    client.EventsUntil(
        [&](const ServiceEvent& event) {
            if (event.Kind != EK::TaskBegin) return false;
            ServiceManageScanTaskRequest pause;
            pause.TaskId = TaskOf(event);
            pause.Pause = true;
            EXPECT_TRUE(client.Ask(With<RK::PauseResumeScanTask>(pause)));
            return ++begun == 8;
        },
        std::chrono::seconds(120));
    EXPECT_EQ(begun, 8);
}

// Names paths of a folder it cannot look into: a folder, a file and nothing.
ENTRY_POINT_F(OwnerRightsRole, AdministratorNamesPathsItCannotLookInto) {
    Client client(false);
    ASSERT_TRUE(client.Connect());
    ServiceWhiteListData exclusions;
    for (const char* name :
         {"/secret/sub", "/secret/missing", "/secret/root-only.bin", "/admin-home"}) {
        WhiteListData entry;
        entry.FileName = platform::FromUtf8(root_ + name);
        exclusions.Items.push_back(entry);
    }
    ASSERT_TRUE(client.Ask(With<RK::AddWhiteListEntries>(exclusions)));
    for (const char* name : {"/secret/root-only.bin", "/admin-home/mine.txt"}) {
        ServiceSendToAnalysisRequest submission;
        submission.FileName = platform::FromUtf8(root_ + name);
        submission.AnalysisType = 1;
        submission.Size = 777;  // a client's word counts for nothing
        ASSERT_TRUE(client.Ask(With<RK::SendToAnalysis>(submission)));
    }
}

// Listens while root stores a scheduled scan and a shred job and a name is blocked, then
// lists the scheduled scans, shred paths, analysis submissions and blocked names: it hears
// and lists none of them.
ENTRY_POINT_F(OwnerRightsRole, OrdinaryUserListsAndHearsNoneOfOthers) {
    Client client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Synchronize());
    Signal(Signals(), "listening");
    ASSERT_TRUE(AwaitSignal(Signals(), "acted"));
    auto duties = client.Response<ServiceTimerDutiesResponse>(Simple(RK::GetScheduledScans));
    ASSERT_TRUE(duties);
    EXPECT_TRUE(duties->Tasks.empty());
    auto shred = client.Response<ServiceGetShredderFilesResponse>(Simple(RK::GetShredderFiles));
    ASSERT_TRUE(shred);
    EXPECT_TRUE(shred->Entries.empty());
    for (RK list : {RK::PageAnalysisList, RK::PageWebThreats, RK::PageWhiteList}) {
        ASSERT_TRUE(client.Ask(Simple(list)));
    }
    // The web-threat listing runs on a worker of its own: it may close after the others.
    std::multiset<int> heard;
    client.EventsUntil([&](const ServiceEvent& event) {
        // Root's markers (event 29) carry nothing.
        if (event.Kind != EK::Event29) heard.insert(static_cast<int>(event.Kind));
        if (event.Kind == EK::AnalysisPage) {
            EXPECT_TRUE(event.ArgumentAs<ServiceAnalysisEventArguments>()->Items.empty());
        } else if (event.Kind == EK::WebThreatsPage) {
            EXPECT_TRUE(event.ArgumentAs<ServiceWebThreatsEventArgument>()->Items.empty());
        }
        return heard.contains(47) && heard.contains(33);
    });
    // Only the closing pages of its own listings: no event of others' rows came before.
    EXPECT_EQ(heard, (std::multiset<int>{14, 33, 47}));
}

// ---- The test, as root ------------------------------------------------------------------------

class OwnerRightsTest : public DispatcherTestWithSignatures {
  protected:
    OwnerRightsTest() : DispatcherTestWithSignatures(VELNOR_DEFAULT_SIGNATURES) {}

    void SetUp() override {
        char pattern[] = "/tmp/velnor-owner-rights-XXXXXX";
        work_ = ::mkdtemp(pattern);
        // The scheduler reads its time from this file: the test moves it.
        clock_ = work_ + "/clock";
        SetClock(kClockStart);
        ::setenv("VELNOR_SCHEDULER_CLOCK_FILE", clock_.c_str(), 1);
        DispatcherTestWithSignatures::SetUp();
        if (HasFatalFailure()) return;
        const group* admins = ::getgrnam(kAdminGroup);
        ASSERT_NE(admins, nullptr);
        adminGid_ = admins->gr_gid;
        signals_ = root_ + "/signals";
        Folder("signals", 0, 0, 0777);
        // Root's folder; another user's home; a folder of the admin group; the
        // administrator's own; one every user reads, with many files.
        Folder("secret", 0, 0, 0700);
        Folder("secret/sub", 0, 0, 0700);
        File("secret/root-only.bin", kEicar, 0, 0, 0600);
        File("secret/root-image.com", kEicar, 0, 0, 0700);
        Folder("home-" + std::to_string(kNeighbour), kNeighbour, kNeighbour, 0700);
        File("home-" + std::to_string(kNeighbour) + "/theirs.com", kEicar, kNeighbour, kNeighbour,
             0600);
        Folder("for-admins", 0, adminGid_, 0750);
        File("for-admins/bad.com", kEicar, 0, adminGid_, 0640);
        Folder("admin-home", kAdmin, adminGid_, 0755);
        File("admin-home/image.com", kEicar, kAdmin, adminGid_, 0755);
        File("admin-home/mine.txt", "mine\n", kAdmin, adminGid_, 0644);
        Folder("many", 0, 0, 0755);
        for (int i = 0; i < 400; ++i) File("many/f" + std::to_string(i), "clean\n", 0, 0, 0644);
        // Detections are reported and left where they are: the quick scan finds the
        // programs it runs.
        ServiceSuggestedActionRequestResponse leave;
        leave.SuggestedAction = 2;
        Client root(false);
        ASSERT_TRUE(root.Connect());
        ASSERT_TRUE(root.Ask(With<RK::SetSuggestedAction>(leave)));
    }
    void BeforeServiceStart() override {
        DispatcherTestWithSignatures::BeforeServiceStart();
        ASSERT_TRUE(service_session::InsertGlobalSetting(Database(), "adminGroup", kAdminGroup));
    }
    void TearDown() override {
        ::unsetenv("VELNOR_SCHEDULER_CLOCK_FILE");
        DispatcherTestWithSignatures::TearDown();
        if (!work_.empty()) fs::remove_all(work_);
    }

    void Folder(const std::string& name, uid_t uid, gid_t gid, mode_t mode) {
        MakeFolder(root_, name, uid, gid, mode);
    }
    void File(const std::string& name, const std::string& content, uid_t uid, gid_t gid,
              mode_t mode) {
        MakeFile(root_, name, content, uid, gid, mode);
    }
    // The next minute of the scheduler's clock: every task due at every minute runs.
    void NextMinute() {
        clockNow_ += 60;
        SetClock(clockNow_);
    }
    void SetClock(int64_t seconds) {
        clockNow_ = seconds;
        std::ofstream(clock_ + ".next") << seconds << "\n";
        fs::rename(clock_ + ".next", clock_);
    }
    pid_t Role(const std::string& test, uid_t uid, gid_t gid) {
        return StartRole("OwnerRightsRole." + test, uid, gid,
                         {{kRootVariable, root_}, {kSignalsVariable, signals_}});
    }
    // Root's scan of one file begins within a second of its request, beside what others
    // hold; prints how long it took.
    void ExpectRootsScanBeginsWithinASecond(Client& root) {
        ServiceScanFilesRequest one;
        one.Paths = {platform::FromUtf8(root_ + "/admin-home/mine.txt")};
        const auto asked = std::chrono::steady_clock::now();
        auto task = root.Response<ServiceScanTaskResponse>(With<RK::ScanFiles>(one));
        ASSERT_TRUE(task);
        ASSERT_NE(task->TaskId, 0);
        root.EventsUntil(
            [&](const ServiceEvent& e) {
                return e.Kind == EK::TaskBegin && TaskOf(e) == task->TaskId;
            },
            std::chrono::seconds(30));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - asked);
        std::cout << "[ figures  ] root's scan began " << took.count()
                  << " ms after its request, beside the others' paused scans\n";
        EXPECT_LT(took, std::chrono::seconds(1)) << ServiceLog();
    }

    std::string work_, clock_, signals_;
    int64_t clockNow_ = kClockStart;
    gid_t adminGid_ = 0;
};

TEST_F(OwnerRightsTest, AnAdministratorsScheduledAndQuickScansTakeItsRightsAndNameNothingOfRoots) {
    // Root's process (this one) maps a detection in root's folder: no user's quick scan
    // looks at it.
    const Mapping rootImage(root_ + "/secret/root-image.com");
    ASSERT_TRUE(rootImage.Mapped());
    const pid_t admin = Role("AdministratorSchedulesAndQuickScans", kAdmin, adminGid_);
    ASSERT_TRUE(AwaitSignal(signals_, "saved")) << ServiceLog();
    NextMinute();
    const std::optional<std::string> heard = AwaitSignal(signals_, "done");
    ASSERT_TRUE(heard) << ServiceLog();
    EXPECT_EQ(WaitRole(admin), 0);

    const std::string neighbour = root_ + "/home-" + std::to_string(kNeighbour) + "/";
    for (const std::string& path : LinesOf(*heard)) {
        EXPECT_FALSE(path.starts_with(root_ + "/secret/")) << path;
        EXPECT_FALSE(path.starts_with(neighbour)) << path;
    }
    // It ran with the administrator's group and saw the administrator's own process.
    EXPECT_EQ(
        LinesOf(*AwaitSignal(signals_, "infected")),
        (std::set<std::string>{root_ + "/for-admins/bad.com", root_ + "/admin-home/image.com"}));
    const std::string log = ServiceLog();
    EXPECT_EQ(log.find(root_ + "/secret/"), std::string::npos) << log;
    EXPECT_EQ(log.find(neighbour), std::string::npos) << log;
    // Both tasks are the administrator's, and root's files are where they were.
    EXPECT_EQ(Count("TaskOwners WHERE Uid = " + std::to_string(kAdmin)), "2");
    EXPECT_TRUE(fs::exists(root_ + "/secret/root-only.bin"));
    EXPECT_TRUE(fs::exists(neighbour + "theirs.com"));
}

TEST_F(OwnerRightsTest, AScheduledScansDetectionTakesTheShareOfTheFilesOwnerNotItsCreators) {
    // Another user's file in the administrator's folder, which the administrator may read and
    // remove; what scans find is quarantined.
    Folder("drop", kAdmin, adminGid_, 0755);
    File("drop/theirs.com", kEicar, kNeighbour, kNeighbour, 0644);
    Client root(false);
    ASSERT_TRUE(root.Connect());
    ServiceSuggestedActionRequestResponse quarantine;
    quarantine.SuggestedAction = 0;
    ASSERT_TRUE(root.Ask(With<RK::SetSuggestedAction>(quarantine)));

    const pid_t admin = Role("AdministratorSchedulesAScanOfAnothersFile", kAdmin, adminGid_);
    ASSERT_TRUE(AwaitSignal(signals_, "saved")) << ServiceLog();
    NextMinute();
    const std::optional<std::string> infected = AwaitSignal(signals_, "done");
    ASSERT_TRUE(infected) << ServiceLog();
    EXPECT_EQ(WaitRole(admin), 0);
    EXPECT_EQ(LinesOf(*infected), std::set<std::string>{root_ + "/drop/theirs.com"});
    // The item is counted against the file's owner, whose file it was, and not against the
    // administrator who stored the scan.
    EXPECT_TRUE(Eventually([&] { return !fs::exists(root_ + "/drop/theirs.com"); },
                           std::chrono::seconds(30)));
    EXPECT_EQ(QueryText(Database(), "SELECT Uid || ' ' || FileUid FROM QuarantineOwners"),
              std::to_string(kNeighbour) + " " + std::to_string(kNeighbour));
}

TEST_F(OwnerRightsTest, RootsScanStartsWithinASecondWhileSixteenTasksOfOthersArePaused) {
    Client root;
    ASSERT_TRUE(root.Connect());
    ASSERT_TRUE(root.Synchronize());
    // Four ordinary users pause four scans each: all sixteen begin, none ends.
    std::vector<pid_t> users;
    for (uid_t uid = kFirstFlooder; uid < kFirstFlooder + 4; ++uid)
        users.push_back(Role("UserPausesFourScans", uid, uid));
    for (pid_t user : users) EXPECT_EQ(WaitRole(user), 0);
    std::set<int64_t> begun;
    bool ended = false;
    root.EventsUntil(
        [&](const ServiceEvent& e) {
            if (e.Kind == EK::TaskBegin) begun.insert(TaskOf(e));
            ended = ended || e.Kind == EK::TaskEnd;
            return begun.size() == 16;
        },
        std::chrono::seconds(60));
    ASSERT_EQ(begun.size(), 16u) << ServiceLog();
    EXPECT_FALSE(ended) << "a paused scan ended";
    ExpectRootsScanBeginsWithinASecond(root);

    // An administrator's sixteen scheduled scans are its own: eight are taken, the others
    // refused, and those it pauses leave root's scan starting too.
    const pid_t admin = Role("AdministratorPausesItsScheduledScans", kAdmin, adminGid_);
    ASSERT_TRUE(AwaitSignal(signals_, "stored")) << ServiceLog();
    NextMinute();
    EXPECT_EQ(WaitRole(admin), 0);
    EXPECT_NE(ServiceLog().find("Scheduled scan of uid " + std::to_string(kAdmin) +
                                " refused: it has 8 scan tasks queued or running already"),
              std::string::npos)
        << ServiceLog();
    ExpectRootsScanBeginsWithinASecond(root);
}

TEST_F(OwnerRightsTest, OthersPathsAndRowsReachNoUserWhoCouldNotSeeThem) {
    // An administrator's exclusions and submissions: what it cannot look into is stored as
    // named, without a separator or digest, and a file it cannot read has no size.
    EXPECT_EQ(WaitRole(Role("AdministratorNamesPathsItCannotLookInto", kAdmin, adminGid_)), 0);
    for (const char* name :
         {"/secret/sub", "/secret/missing", "/secret/root-only.bin", "/admin-home/"}) {
        EXPECT_EQ(
            Count("WhiteList WHERE FileName = '" + root_ + name + "' AND IFNULL(MD5Hash, '') = ''"),
            "1")
            << name;
    }
    EXPECT_EQ(Count("Analysis WHERE FileName = '" + root_ + "/secret/root-only.bin' AND Size = 0"),
              "1");
    EXPECT_EQ(Count("Analysis WHERE FileName = '" + root_ + "/admin-home/mine.txt' AND Size = 5"),
              "1");

    // Root stores a scheduled scan and a shred job of its folder, and a name is blocked,
    // while an ordinary user listens; root hears each.
    Client root;
    ASSERT_TRUE(root.Connect());
    ASSERT_TRUE(root.Synchronize());
    const pid_t user = Role("OrdinaryUserListsAndHearsNoneOfOthers", kOrdinary, kOrdinary);
    ASSERT_TRUE(AwaitSignal(signals_, "listening")) << ServiceLog();
    ServiceSetShredderMethodsRequest shred;
    shred.Files = {platform::FromUtf8(root_ + "/secret/root-only.bin")};
    EXPECT_EQ(root.Exchange(With<RK::SaveScheduledScan>(EveryMinute({root_ + "/secret"}))).second,
              std::vector<int>{9});
    EXPECT_EQ(root.Exchange(With<RK::ShredFiles>(shred)).second, std::vector<int>{16});
    testing_support::SpawnOptions inside;
    inside.network = &network_;
    const testing_support::RunResult dig = testing_support::RunToEnd(
        {"dig", "@127.0.0.1", "malware.test.velnor.invalid", "A", "+tries=1", "+time=5"}, inside);
    bool blocked = false;
    root.EventsUntil([&](const ServiceEvent& e) { return blocked = e.Kind == EK::SiteBlocked; },
                     std::chrono::seconds(30));
    EXPECT_TRUE(blocked) << dig.output << ServiceLog();
    Signal(signals_, "acted");
    EXPECT_EQ(WaitRole(user), 0);
    ASSERT_TRUE(root.Ask(Simple(RK::PageWebThreats)));
    size_t rows = 0;
    root.EventsUntil([&](const ServiceEvent& e) {
        if (e.Kind != EK::WebThreatsPage) return false;
        auto page = e.ArgumentAs<ServiceWebThreatsEventArgument>();
        rows += page->Items.size();
        return page->IsLastPage;
    });
    EXPECT_EQ(rows, 1u) << "root lists the blocked name";
}

}  // namespace
