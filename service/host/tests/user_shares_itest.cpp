// What one local user may learn from and take of the running service: an ordinary user
// (uid 65534) hears of and lists only its own scans and quarantined files while a member of
// the admin group who is not root hears of and lists everyone's; one user's flood of scan
// requests and paused scans leave root's scans starting; one user's detections stay within
// its share of the quarantine; one user's slow large messages leave root's request read;
// four users' scans leave root's one-file scan ending within a second.
// The users are copies of this program run through Spawn, or a child forked for the wire.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <functional>
#include <set>

#include "support/user_roles.h"

namespace {

using namespace service_session;
using user_roles::AwaitSignal;
using user_roles::Signal;

constexpr uid_t kNobody = 65534;
constexpr uid_t kAdmin = 4242;      // not root, and a member of the admin group below
constexpr gid_t kAdminGroup = 100;  // "users", named the admin group by the test
constexpr const char* kRole = "VELNOR_SHARES_ROLE";
constexpr const char* kSignals = "VELNOR_SHARES_SIGNALS";
// A detection the engine finds whatever follows it (its program runs to its end).
constexpr std::string_view kTestFile =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// A detected file of `size` bytes (at least the test file's), owned by uid: incompressible
// content after the test file, as a packed program's would be.
void PlantDetection(const std::string& path, size_t size, uid_t uid) {
    std::ofstream out(path, std::ios::binary);
    out << kTestFile;
    std::vector<char> block(1 << 20);
    uint64_t state = std::hash<std::string>{}(path) | 1;
    for (size_t written = kTestFile.size(); written < size; written += block.size()) {
        for (char& c : block) {
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            c = static_cast<char>(state);
        }
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - written)));
    }
    out.close();
    ::chown(path.c_str(), uid, uid);
}

// What a client heard and listed: the tasks of the scan events, the tasks of scan-log and
// detail rows, the names of quarantined files.
struct Seen {
    std::set<int64_t> eventTasks, logTasks, detailTasks;
    std::set<std::u16string> quarantined;
};

// Asks for the scan logs, every task's details, the details of `task` and the quarantine
// list, and gathers what arrives (with the events before them) until each has closed.
Seen ListEverything(Client& client, int64_t task) {
    Seen seen;
    ServiceGetScanLogDetailsRequest details;
    details.TaskId = task;
    for (const SerializedObject& request :
         {Simple(RK::PageScanLogs), Simple(RK::PageAllScanLogDetails),
          With<RK::PageScanLogDetails>(details), Simple(RK::PageQuarantineList)}) {
        EXPECT_TRUE(client.Ask(request).has_value());
    }
    int open = 4;
    const auto closes = [&](const ServiceEvent& event) {
        if (event.Kind == EK::ScanLogsPage) {
            auto page = event.ArgumentAs<ServiceScanLogsEventArgument>();
            for (const ScanLog& log : page->Items) seen.logTasks.insert(log.TaskId);
            open -= page->IsLastPage;
        } else if (event.Kind == EK::ScanLogDetailsPage) {
            auto page = event.ArgumentAs<ServiceScanLogDetailsEventArgument>();
            for (const ScanLogDetail& row : page->Items) seen.detailTasks.insert(row.TaskId);
            open -= page->IsLastPage;
        } else if (event.Kind == EK::QuarantinePage) {
            auto page = event.ArgumentAs<ServiceQuarantineEventArgument>();
            for (const Quarantine& row : page->Items) seen.quarantined.insert(row.Name);
            open -= page->IsLastPage;
        } else if (int64_t id = TaskOf(event)) {
            seen.eventTasks.insert(id);
        }
        return open == 0;
    };
    client.EventsUntil(closes, std::chrono::seconds(30));
    return seen;
}

// Scans the paths and returns the task's identifier once its end has come.
int64_t ScanToEnd(Client& client, std::vector<std::u16string> paths,
                  std::chrono::seconds limit = std::chrono::seconds(60)) {
    ServiceScanFilesRequest scan;
    scan.Paths = std::move(paths);
    auto task = client.Response<ServiceScanTaskResponse>(With<RK::ScanFiles>(scan));
    if (!task || task->TaskId == 0) {
        ADD_FAILURE() << "the scan did not start";
        return 0;
    }
    client.EventsUntil(
        [&](const ServiceEvent& e) { return e.Kind == EK::TaskEnd && TaskOf(e) == task->TaskId; },
        limit);
    return task->TaskId;
}

// ---- The users' sides: entry points the tests run in copies of this program ---------------

class UserSide : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* root = std::getenv(kOtherUserRoot);
        ASSERT_NE(root, nullptr);
        ASSERT_NE(::getuid(), 0u);
        ::setenv("VELNOR_ROOT", root, 1);
        signals_ = std::getenv(kSignals);
        role_ = std::getenv(kRole);
        home_ = std::string(root) + "/home-" + std::to_string(::getuid());
    }
    std::string signals_, role_, home_;
};

// Hears and lists while root scans its 0700 folder: "own" hears nothing of root's task and
// lists its own scan and quarantined file alone; "all" hears and lists root's too.
ENTRY_POINT_F(UserSide, HearsAndLists) {
    ASSERT_TRUE(role_ == "own" || role_ == "all") << role_;
    Client client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Synchronize());
    Signal(signals_, "ready");
    const std::optional<std::string> done = AwaitSignal(signals_, "root-scanned");
    ASSERT_TRUE(done);
    const int64_t rootTask = std::stoll(*done);
    const std::u16string rootFile = platform::FromUtf8(std::string(std::getenv(kOtherUserRoot)) +
                                                       "/secret/bad.com");
    int64_t ownTask = 0;
    if (role_ == "own") ownTask = ScanToEnd(client, {platform::FromUtf8(home_)});
    Seen seen = ListEverything(client, rootTask);

    ServiceGetScanLogsWithTaskTypeRequest custom;
    custom.ScanType = ScanTypeCustom;
    auto unfinished =
        client.Response<ServiceScanLogsWithTaskTypeResponse>(With<RK::GetScanLogsWithTaskType>(custom));
    ASSERT_TRUE(unfinished);
    for (const ScanLog& log : unfinished->Items) seen.logTasks.insert(log.TaskId);
    auto last = client.Response<ServiceLastScanLogWithTaskTypeResponse>(
        With<RK::GetLastScanLogWithTaskType>(custom));
    ASSERT_TRUE(last);

    const bool all = role_ == "all";
    EXPECT_EQ(seen.eventTasks.contains(rootTask), all);
    EXPECT_EQ(seen.logTasks.contains(rootTask), all);
    EXPECT_EQ(seen.detailTasks.contains(rootTask), all);
    EXPECT_EQ(seen.quarantined.contains(rootFile), all);
    EXPECT_EQ(last->Log.TaskId == rootTask, all);
    if (!all) {
        // The user's own scan is heard and listed whole, its detection quarantined.
        EXPECT_TRUE(seen.logTasks.contains(ownTask));
        EXPECT_TRUE(seen.detailTasks.contains(ownTask));
        EXPECT_TRUE(seen.quarantined.contains(platform::FromUtf8(home_ + "/mine.com")));
        EXPECT_EQ(last->Log.TaskId, ownTask);
    }
}

// Starts and pauses a quick scan, then floods the service with scan requests, each started
// task paused at once. (The cap on paths is the dispatcher test's: 10,000 paths cost a
// sanitizer build long to send.)
ENTRY_POINT_F(UserSide, Floods) {
    ASSERT_EQ(role_, "flood");
    Client client(false);
    ASSERT_TRUE(client.Connect());
    const auto start = [&](const SerializedObject& request) {
        auto task = client.Response<ServiceScanTaskResponse>(request);
        EXPECT_TRUE(task);
        if (!task || task->TaskId == 0) return false;
        ServiceManageScanTaskRequest pause;
        pause.TaskId = task->TaskId;
        pause.Pause = true;
        EXPECT_TRUE(client.Ask(With<RK::PauseResumeScanTask>(pause)).has_value());
        return true;
    };
    EXPECT_TRUE(start(Simple(RK::QuickScan)));
    ServiceScanFilesRequest one;
    one.Paths = {platform::FromUtf8(home_)};
    int started = 0;
    for (int i = 0; i < 300; ++i) started += start(With<RK::ScanFiles>(one));
    EXPECT_EQ(started, 7) << "beyond 8 tasks at once";
}

// Starts four long scans of the machine's folders (within its caps), says so, and leaves
// once root has measured its own scan beside them.
ENTRY_POINT_F(UserSide, KeepsFourScansGoing) {
    ASSERT_EQ(role_, "busy");
    Client client(false);
    ASSERT_TRUE(client.Connect());
    for (const char16_t* path : {u"/usr", u"/usr/lib", u"/usr/share", u"/var/lib"}) {
        ServiceScanFilesRequest scan;
        scan.Paths = {path};
        auto task = client.Response<ServiceScanTaskResponse>(With<RK::ScanFiles>(scan));
        ASSERT_TRUE(task);
        EXPECT_NE(task->TaskId, 0);
    }
    Signal(signals_, "busy-" + std::to_string(::getuid()));
    EXPECT_TRUE(AwaitSignal(signals_, "measured"));
}

// Scans its folder of three detections, each 40% of its share of the quarantine.
ENTRY_POINT_F(UserSide, FillsItsShare) {
    ASSERT_EQ(role_, "share");
    Client client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Synchronize());
    // The benchmark's detections are large.
    ScanToEnd(client, {platform::FromUtf8(home_)}, std::chrono::seconds(600));
}

// ---- Root's side -----------------------------------------------------------------------------

class UserSharesTest : public DispatcherTestWithSignatures {
  protected:
    UserSharesTest() : DispatcherTestWithSignatures(VELNOR_DEFAULT_SIGNATURES) {}

    void BeforeServiceStart() override {
        DispatcherTestWithSignatures::BeforeServiceStart();
        ASSERT_TRUE(service_session::InsertGlobalSetting(Database(), "adminGroup", "users"));
        ASSERT_TRUE(service_session::InsertGlobalSetting(Database(), "quarantineUserShareMb", "1"));
        signals_ = root_ + "/signals";
        fs::create_directories(signals_);
        ::chmod(signals_.c_str(), 0777);
        // Root's detection in a folder no one else may read.
        fs::create_directories(root_ + "/secret");
        ::chmod((root_ + "/secret").c_str(), 0700);
        PlantDetection(root_ + "/secret/bad.com", 0, 0);
    }
    // The user's own folder (0700), with a detection of its own.
    std::string Home(uid_t uid) {
        const std::string home = root_ + "/home-" + std::to_string(uid);
        fs::create_directories(home);
        ::chown(home.c_str(), uid, uid);
        ::chmod(home.c_str(), 0700);
        return home;
    }
    pid_t StartUser(uid_t uid, gid_t gid, const std::string& role) {
        // The role's own entry point alone: the others refuse a role that is not theirs.
        const std::string test = role == "flood"   ? "Floods"
                                 : role == "share" ? "FillsItsShare"
                                 : role == "busy"  ? "KeepsFourScansGoing"
                                                   : "HearsAndLists";
        return user_roles::StartRole(
            "UserSide." + test, uid, gid,
            {{kOtherUserRoot, root_}, {kRole, role}, {kSignals, signals_}});
    }
    static int Wait(pid_t pid) { return user_roles::WaitRole(pid); }
    // Root scans its secret folder while the user listens, then lets the user list.
    void ScanWhileUserListens(uid_t uid, gid_t gid, const std::string& role) {
        PlantDetection(Home(uid) + "/mine.com", 0, uid);
        Client root;
        ASSERT_TRUE(root.Connect());
        ASSERT_TRUE(root.Synchronize());
        const pid_t user = StartUser(uid, gid, role);
        ASSERT_TRUE(AwaitSignal(signals_, "ready")) << ServiceLog();
        const int64_t task = ScanToEnd(root, {platform::FromUtf8(root_ + "/secret")});
        ASSERT_NE(task, 0);
        ASSERT_TRUE(Eventually([&] { return !fs::exists(root_ + "/secret/bad.com"); },
                               std::chrono::seconds(30)));
        Signal(signals_, "root-scanned", std::to_string(task));
        EXPECT_EQ(Wait(user), 0);
    }

    std::string signals_;
};

TEST_F(UserSharesTest, OrdinaryUserHearsAndListsOnlyItsOwn) {
    ScanWhileUserListens(kNobody, kNobody, "own");
}

TEST_F(UserSharesTest, AdminWhoIsNotRootHearsAndListsEveryones) {
    ScanWhileUserListens(kAdmin, kAdminGroup, "all");
}

TEST_F(UserSharesTest, OneUsersFloodAndPausedScansLeaveRootsScansStarting) {
    const std::string home = Home(kNobody);
    for (int i = 0; i < 200; ++i) PlantDetection(home + "/clean" + std::to_string(i), 0, kNobody);
    EXPECT_EQ(Wait(StartUser(kNobody, kNobody, "flood")), 0);
    EXPECT_NE(ServiceLog().find("Scan request of uid 65534 refused: it has 8 scan tasks"),
              std::string::npos);

    Client root;
    ASSERT_TRUE(root.Connect());
    ASSERT_TRUE(root.Synchronize());
    ServiceScanFilesRequest one;
    one.Paths = {u"/etc/hostname"};
    for (const SerializedObject& request : {With<RK::ScanFiles>(one), Simple(RK::QuickScan)}) {
        const auto asked = std::chrono::steady_clock::now();
        auto task = root.Response<ServiceScanTaskResponse>(request);
        ASSERT_TRUE(task);
        ASSERT_NE(task->TaskId, 0);
        root.EventsUntil(
            [&](const ServiceEvent& e) { return e.Kind == EK::TaskBegin && TaskOf(e) == task->TaskId; },
            std::chrono::seconds(30));
        std::cout << "[ figures  ] root's scan began "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - asked)
                         .count()
                  << " ms after its request, beside the user's paused ones\n";
        ServiceManageScanTaskRequest stop;
        stop.TaskId = task->TaskId;
        root.Ask(With<RK::StopScanTask>(stop));
    }
}

// Four ordinary users with four long scans each, as many as the service runs at once:
// together they hold no more than twelve places, and root's scan of one file, begun
// while theirs run, ends within a second.
TEST_F(UserSharesTest, FourUsersScansLeaveRootsOneFileScanEndingWithinASecond) {
    Client root;
    ASSERT_TRUE(root.Connect());
    ASSERT_TRUE(root.Synchronize());
    std::vector<pid_t> users;
    for (uid_t uid : {kNobody, uid_t{4301}, uid_t{4302}, uid_t{4303}}) {
        users.push_back(StartUser(uid, uid, "busy"));
        ASSERT_TRUE(AwaitSignal(signals_, "busy-" + std::to_string(uid))) << ServiceLog();
    }
    // Root hears every task: the users' scans are under way once twelve have begun.
    std::set<int64_t> begun;
    root.EventsUntil(
        [&](const ServiceEvent& e) {
            if (e.Kind == EK::TaskBegin) begun.insert(TaskOf(e));
            return begun.size() >= 12;
        },
        std::chrono::seconds(60));
    ASSERT_GE(begun.size(), 12u) << ServiceLog();

    ServiceScanFilesRequest one;
    one.Paths = {u"/etc/hostname"};
    const auto asked = std::chrono::steady_clock::now();
    auto task = root.Response<ServiceScanTaskResponse>(With<RK::ScanFiles>(one));
    ASSERT_TRUE(task);
    ASSERT_NE(task->TaskId, 0);
    root.EventsUntil(
        [&](const ServiceEvent& e) { return e.Kind == EK::TaskEnd && TaskOf(e) == task->TaskId; },
        std::chrono::seconds(60));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    std::cout << "[ figures  ] root's one-file scan ended " << took.count()
              << " ms after its request, beside four users' sixteen scans\n";
    EXPECT_LT(took, std::chrono::seconds(1)) << ServiceLog();
    Signal(signals_, "measured");
    for (pid_t user : users) EXPECT_EQ(Wait(user), 0);
}

TEST_F(UserSharesTest, OneUsersDetectionsStayWithinItsShareOfTheQuarantine) {
    const std::string home = Home(kNobody);
    constexpr size_t kSize = 400 << 10;  // three of them take more than the 1 MB share
    for (const char* name : {"a.com", "b.com", "c.com"}) PlantDetection(home + "/" + name, kSize, kNobody);
    EXPECT_EQ(Wait(StartUser(kNobody, kNobody, "share")), 0);
    // Two are kept, the third is deleted instead: no detection stays on disk.
    ASSERT_TRUE(Eventually([&] { return CountEntries(home) == 0; }, std::chrono::seconds(120)))
        << ServiceLog();
    uintmax_t kept = 0;
    int archives = 0;
    for (const auto& entry : fs::directory_iterator(root_ + "/var/lib/VELNOR/Granite/Quarantine")) {
        kept += entry.file_size();
        ++archives;
    }
    EXPECT_EQ(archives, 2);
    EXPECT_LE(kept, uintmax_t{1} << 20);
    EXPECT_EQ(Count("Quarantine"), "2");
    EXPECT_NE(ServiceLog().find("of its 1 MB share of the quarantine"),
              std::string::npos)
        << ServiceLog();
    EXPECT_NE(ServiceLog().find("it is deleted instead"), std::string::npos);
}

// Three connections of one user each send all but the last record of a 63 MiB message and
// hold its end back, as slow senders do: the user's share of the message budget takes the
// first, the others are refused beyond it and the service log says so, and root's request
// of some 200 KB is read and answered meanwhile.
TEST_F(UserSharesTest, SlowLargeMessagesOfOneUserLeaveRootsRequestAnswered) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket = Kestrin::SocketPathOf(u"\\\\.\\pipe\\velnor");
    ASSERT_LT(socket.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket.c_str(), socket.size());
    // A record is a flag byte (1: more of the message follows) and at most 20480 bytes.
    static uint8_t record[1 + 20480];
    record[0] = 1;
    constexpr size_t kMessage = size_t{63} << 20;
    int held[2];
    ASSERT_EQ(::pipe(held), 0);
    const pid_t sender = ::fork();
    if (sender == 0) {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
        for (int i = 0; i < 3; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
            for (size_t sent = 0; sent + sizeof record - 1 < kMessage; sent += sizeof record - 1) {
                if (::send(fd, record, sizeof record, MSG_NOSIGNAL) != sizeof record) ::_exit(5);
            }
        }
        const char ready = 1;
        if (::write(held[1], &ready, 1) != 1) ::_exit(6);
        for (;;) ::pause();  // the connections stay open, their messages unfinished
    }
    ASSERT_GT(sender, 0);
    ::close(held[1]);
    struct Ender {
        pid_t pid;
        ~Ender() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } ender{sender};
    pollfd wait{held[0], POLLIN, 0};
    char ready = 0;
    const bool sent = ::poll(&wait, 1, 120'000) == 1 && ::read(held[0], &ready, 1) == 1;
    ::close(held[0]);
    ASSERT_TRUE(sent) << "the user's messages were not taken in" << ServiceLog();

    Client root(false);
    ASSERT_TRUE(root.Connect());
    ServiceScanFilesRequest scan;
    for (int i = 0; i < 1000; ++i) {
        scan.Paths.push_back(platform::FromUtf8(root_ + "/no-such-folder/" + std::string(80, 'x') +
                                                std::to_string(i)));
    }
    auto task = root.Response<ServiceScanTaskResponse>(With<RK::ScanFiles>(scan));
    ASSERT_TRUE(task) << "root's request was not answered" << ServiceLog();
    EXPECT_GT(task->TaskId, 0);
    const std::string log = ServiceLog();
    EXPECT_NE(log.find("A message of uid 65534 refused ("), std::string::npos) << log;
    EXPECT_NE(log.find("beyond the user's share of the message budget"), std::string::npos) << log;
    EXPECT_EQ(log.find("A message of uid 0 refused"), std::string::npos) << log;
}

}  // namespace

namespace {

// The service's memory while a user's scan quarantines large detections, with the default
// budget: a benchmark, an entry point that scripts/bench-quarantine.sh runs (it prints, and
// asserts no figure).
class QuarantineMemoryBench : public DispatcherTestWithSignatures {
  protected:
    QuarantineMemoryBench() : DispatcherTestWithSignatures(VELNOR_DEFAULT_SIGNATURES) {}
};

// A process's resident memory in KB: all of it, its peak, and the part that is its own
// (RssAnon: not pages of files it maps, which the kernel may drop at any time).
struct Memory {
    long rss = 0, peak = 0, anonymous = 0;
};
Memory MemoryOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    Memory memory;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) memory.rss = std::stol(line.substr(6));
        if (line.starts_with("VmHWM:")) memory.peak = std::stol(line.substr(6));
        if (line.starts_with("RssAnon:")) memory.anonymous = std::stol(line.substr(8));
    }
    return memory;
}

ENTRY_POINT_F(QuarantineMemoryBench, ThreeLargeDetectionsOfOneUser) {
    const char* megabytes = std::getenv("VELNOR_BENCH_DETECTION_MB");
    const size_t size = size_t(megabytes ? std::stoul(megabytes) : 200) << 20;
    const std::string home = root_ + "/home-" + std::to_string(kNobody);
    fs::create_directories(home);
    ::chown(home.c_str(), kNobody, kNobody);
    for (const char* name : {"a.com", "b.com", "c.com"}) PlantDetection(home + "/" + name, size, kNobody);
    const pid_t service = ServicePid();
    ASSERT_GT(service, 0);
    const Memory idle = MemoryOf(service);
    std::atomic<bool> done{false};
    Memory highest = idle;
    std::thread sampler([&] {
        while (!done) {
            const Memory now = MemoryOf(service);
            highest.rss = std::max(highest.rss, now.rss);
            highest.anonymous = std::max(highest.anonymous, now.anonymous);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    testing_support::SpawnOptions options;
    options.environment = {{kOtherUserRoot, root_}, {kRole, "share"}, {kSignals, root_}};
    options.uid = kNobody;
    options.gid = kNobody;
    const int status = testing_support::Spawn(
        testing_support::EntryPointCommand("UserSide.FillsItsShare", options), options).Wait();
    Eventually([&] { return CountEntries(home) == 0; }, std::chrono::seconds(120));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    sampler.join();
    EXPECT_EQ(status, 0);
    uintmax_t kept = 0;
    for (const auto& entry : fs::directory_iterator(root_ + "/var/lib/VELNOR/Granite/Quarantine")) {
        kept += entry.file_size();
    }
    std::cout << "[ figures  ] three " << (size >> 20) << " MB detections of uid 65534 in "
              << seconds << " s: quarantine holds " << (kept >> 20) << " MB (share 512 MB, "
              << "budget 2048 MB), " << CountEntries(home) << " left on disk; service RSS idle "
              << idle.rss / 1024 << " MB (own " << idle.anonymous / 1024
              << " MB), highest sampled " << highest.rss / 1024 << " MB (own "
              << highest.anonymous / 1024 << " MB), peak (VmHWM) "
              << MemoryOf(service).peak / 1024 << " MB\n";
}

}  // namespace
