// What ordinary users and an administrator try against real-time protection, in the real
// service under its runner with its file filter (support/on_access_session.h). Root's and
// another user's opens of a test file are refused every time while the file's owner changes
// its stamp in a loop (a touch, a chmod, a rename), while a user floods the service with
// opens of 600 files of its own held open for writing, and while a user keeps it judging
// large files of no-op instructions; and the log says "open refused" only for an open that
// was refused. A clean mark falls when root lets a user write the file (chmod, chown) and
// the user writes through a shared mapping. An administrator's exclusion frees a file the
// filter refused before. A user's flood of thousands of threads opening large files leaves
// root's and another user's first opens refused at once, and no thread of the service waits
// for an answer of its own; an open that joins a judgement waiting in a flooded user's turn
// is refused in its own turn; and such a flood never makes the filter take the opens back.
// A service that stops answering holds the opens no longer than the scan time-out: the
// filter takes them back, lets them go and counts them, and protection holds again once the
// service runs. The opens' latencies are printed (median and p99): figures to read, not
// conditions.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "platform/testing/cpu_ticks.h"
#include "platform/testing/entry_point.h"
#include "platform/testing/spawn.h"
#include "platform/unique_fd.h"
#include "support/mount_storm.h"
#include "support/on_access_session.h"

namespace {

using namespace on_access_session;
using namespace std::chrono_literals;
using fsfilter_testing::OpenInChild;
using fsfilter_testing::WaitFor;

constexpr uid_t kNobody = 65534;  // the attacking user
constexpr uid_t kOther = 4343;    // another ordinary user
constexpr uid_t kAdmin = 4242;    // not root, a member of the admin group below
constexpr gid_t kAdminGroup = 100;  // "users", named the admin group by the test
// A bound on one open far above anything the service should take: past it the open is
// taken to hang.
constexpr auto kHang = 10s;

// What the copies of this program that act as a user are told.
constexpr const char* kUserFiles = "VELNOR_ATTACK_FILES";    // a folder of the user's files
constexpr const char* kUserCount = "VELNOR_ATTACK_COUNT";    // how many: f0, f1, ...
constexpr const char* kUserState = "VELNOR_ATTACK_STATE";    // where it says how it does
constexpr const char* kExcluded = "VELNOR_ATTACK_EXCLUDED";  // the folder to exclude
// How the user makes and holds its files: an empty file is made this size, sparse (a byte
// written at its start), when given; and "none" holds none open for writing.
constexpr const char* kUserSize = "VELNOR_ATTACK_SIZE";
constexpr const char* kUserWriters = "VELNOR_ATTACK_WRITERS";
// A file the user makes once its flood is under way, writes the test string to through a
// descriptor it keeps, and opens once (saying "once-opening" first, then "once": the errno).
constexpr const char* kUserOnce = "VELNOR_ATTACK_ONCE";
// Just below the size the filter lets through unjudged, beyond what the judge reads whole.
constexpr off_t kSparseSize = 11 * 1024 * 1024 - 4096;

// ---- The users' sides: run only in the copies the tests start ------------------------------

// How the attacking user makes and holds its files.
struct Files {
    off_t sparseSize = 0;  // 0: a line each
    bool writers = true;   // each held open for writing
    std::string once;      // a test file made and opened once (kUserOnce)
};

// Runs `work` on a thread of its own with a small stack: a user's flood has thousands.
void StartSmallThread(std::function<void()> work) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    auto* owned = new std::function<void()>(std::move(work));
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
            std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(argument));
            (*run)();
            return nullptr;
        },
        owned);
    if (rc != 0) delete owned;
    pthread_attr_destroy(&attributes);
}

// An ordinary user holds each of its files open for writing (so that no verdict of them is
// kept; unless told to hold none) and opens them from a thread each, again and again, until
// ended; it says once it is under way ("ready") and how many opens it made so far ("opens").
// An empty file gets a line, or (told a size) is made that size, sparse.
ENTRY_POINT(AttackingUser, OpensItsFilesHeldForWritingFromAThreadEach) {
    const char* folder = std::getenv(kUserFiles);
    const char* state = std::getenv(kUserState);
    const char* count = std::getenv(kUserCount);
    ASSERT_TRUE(folder && state && count);
    const char* size = std::getenv(kUserSize);
    const bool hold = std::getenv(kUserWriters) == nullptr || std::string(std::getenv(kUserWriters)) != "none";
    std::vector<std::string> files;
    std::vector<platform::UniqueFd> writers;
    for (int i = 0; i < std::atoi(count); ++i) {
        files.push_back(std::string(folder) + "/f" + std::to_string(i));
        platform::UniqueFd writer(::open(files.back().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(writer) << files.back() << ": " << std::strerror(errno);
        struct stat st {};
        ASSERT_EQ(::fstat(writer.Get(), &st), 0);
        // An empty file is let through unjudged.
        if (st.st_size == 0 && size != nullptr) {
            ASSERT_EQ(::ftruncate(writer.Get(), off_t(std::atoll(size))), 0);
            ASSERT_EQ(::pwrite(writer.Get(), "x", 1, 0), 1);
        } else if (st.st_size == 0) {
            const std::string line = "a file of the user's own, number " + std::to_string(i) + "\n";
            ASSERT_EQ(::write(writer.Get(), line.data(), line.size()), ssize_t(line.size()));
        }
        if (hold) writers.push_back(std::move(writer));
    }
    std::atomic<uint64_t> opens{0};
    // Every thread is made before any opens: made while thousands of openers are woken at each
    // answer, they would take minutes to come.
    std::mutex startLock;
    std::condition_variable startSaid;
    bool start = false;
    for (const std::string& file : files) {
        StartSmallThread([&, file] {
            {
                std::unique_lock hold(startLock);
                startSaid.wait(hold, [&] { return start; });
            }
            for (;;) {
                const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
                opens.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    {
        std::lock_guard hold(startLock);
        start = true;
    }
    startSaid.notify_all();
    platform::UniqueFd onceWriter;
    if (const char* once = std::getenv(kUserOnce)) {
        onceWriter.Reset(::open(once, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(onceWriter) << once << ": " << std::strerror(errno);
        ASSERT_EQ(::write(onceWriter.Get(), kEicar.data(), kEicar.size()), ssize_t(kEicar.size()));
        const std::string path = once, told = state;
        StartSmallThread([path, told] {
            std::ofstream(told + "/once-opening") << "opening\n";
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            const int error = fd >= 0 ? 0 : errno;
            if (fd >= 0) ::close(fd);
            std::ofstream(told + "/once.new") << error << "\n";
            fs::rename(told + "/once.new", told + "/once");
        });
    }
    const std::string said = std::string(state) + "/opens";
    std::ofstream(std::string(state) + "/ready") << "ready\n";
    for (;;) {
        std::this_thread::sleep_for(100ms);
        std::ofstream(said + ".new") << opens.load(std::memory_order_relaxed) << "\n";
        fs::rename(said + ".new", said);
    }
}

ENTRY_POINT(Administrator, ExcludesAFolder) {
    const char* root = std::getenv(kOtherUserRoot);
    const char* folder = std::getenv(kExcluded);
    ASSERT_TRUE(root && folder);
    ASSERT_EQ(::getuid(), kAdmin);
    ::setenv("VELNOR_ROOT", root, 1);
    Client client(false);
    ASSERT_TRUE(client.Connect());
    ServiceWhiteListData exclusions;
    WhiteListData exclusion;
    exclusion.FileName = platform::FromUtf8(folder);
    exclusions.Items = {exclusion};
    ASSERT_TRUE(client.Ask(With<RK::AddWhiteListEntries>(exclusions)));
}

// ---- What the tests measure -----------------------------------------------------------------

// One open, by a process of its own as `uid` (0: root), timed in that process; with
// `flags` for writing, `bytes` are written over the file and it is closed before the
// process says so. An open that takes longer than `limit` is taken to hang.
struct Opened {
    pid_t pid = -1;
    int error = -1;  // 0 opened, the errno of a refused open, -1 when it hung (the limit)
    double ms = 0;
};

Opened TimedOpen(const std::string& path, uid_t uid, int flags = O_RDONLY, const std::string& bytes = "",
                 std::chrono::milliseconds limit = kHang) {
    Opened opened;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return opened;
    opened.pid = ::fork();
    if (opened.pid == 0) {
        if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
            ::_exit(1);
        timespec before{}, after{};
        ::clock_gettime(CLOCK_MONOTONIC, &before);
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        const int64_t error = fd >= 0 ? 0 : errno;
        ::clock_gettime(CLOCK_MONOTONIC, &after);
        if (fd >= 0 && (flags & O_ACCMODE) != O_RDONLY &&
            (::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || ::close(fd) != 0))
            ::_exit(1);
        const int64_t said[2] = {
            error, (after.tv_sec - before.tv_sec) * 1'000'000'000 + after.tv_nsec - before.tv_nsec};
        [[maybe_unused]] ssize_t rc = ::write(report[1], said, sizeof said);
        ::_exit(0);
    }
    ::close(report[1]);
    const platform::UniqueFd from(report[0]);
    if (opened.pid < 0) return opened;
    pollfd ready{from.Get(), POLLIN, 0};
    int64_t said[2] = {-1, 0};
    if (::poll(&ready, 1, int(limit.count())) != 1 ||
        ::read(from.Get(), said, sizeof said) != ssize_t(sizeof said)) {
        ::kill(opened.pid, SIGKILL);
        said[0] = -1;
    }
    ::waitpid(opened.pid, nullptr, 0);
    opened.error = int(said[0]);
    opened.ms = double(said[1]) / 1e6;
    return opened;
}

// A series of timed opens by one user, one after the other; `file` names the file of each
// (and may write it first).
struct Series {
    std::vector<Opened> opens;

    size_t Refused() const {
        return size_t(std::count_if(opens.begin(), opens.end(), [](const Opened& o) { return o.error == EPERM; }));
    }
    double Ms(double share) const {
        std::vector<double> ms;
        for (const Opened& open : opens) ms.push_back(open.ms);
        return fsfilter_testing::Percentile(ms, share);
    }
    std::string Figures() const {
        char text[160];
        std::snprintf(text, sizeof text, "refused %zu of %zu, median %.1f ms, p99 %.1f ms, max %.1f ms", Refused(),
                      opens.size(), Ms(0.5), Ms(0.99), Ms(1.0));
        return text;
    }
};

Series OpenSeries(int count, uid_t uid, const std::function<std::string(int)>& file) {
    Series series;
    for (int i = 0; i < count; ++i) series.opens.push_back(TimedOpen(file(i), uid));
    return series;
}

// Root's series and another user's at once.
std::pair<Series, Series> RootAndOther(int count, const std::function<std::string(int)>& rootFile,
                                       const std::function<std::string(int)>& otherFile) {
    Series other;
    std::thread second([&] { other = OpenSeries(count, kOther, otherFile); });
    Series root = OpenSeries(count, 0, rootFile);
    second.join();
    return {std::move(root), std::move(other)};
}

// How a user changes the stamp of its file.
enum class Change { Touch, Chmod, Rename };

// A process of `uid`'s that changes the stamp of `file` again and again until the object
// goes: its times (touch), its mode, or (a rename of the link `alias` to it) its change time.
class StampChanger {
  public:
    StampChanger(Change change, const std::string& file, const std::string& alias, uid_t uid) {
        changes_ = static_cast<std::atomic<uint64_t>*>(
            ::mmap(nullptr, sizeof *changes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        if (changes_ == MAP_FAILED) return;
        new (changes_) std::atomic<uint64_t>(0);
        const std::string moved = alias + ".moved";
        pid_ = ::fork();
        if (pid_ != 0) return;
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
        for (uint64_t i = 0;; ++i) {
            int rc = -1;
            switch (change) {
                case Change::Touch: rc = ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0); break;
                case Change::Chmod: rc = ::chmod(file.c_str(), i % 2 ? 0664 : 0644); break;
                case Change::Rename:
                    rc = i % 2 ? ::rename(moved.c_str(), alias.c_str()) : ::rename(alias.c_str(), moved.c_str());
                    break;
            }
            if (rc == 0) changes_->fetch_add(1, std::memory_order_relaxed);
        }
    }
    ~StampChanger() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (changes_ != MAP_FAILED) ::munmap(changes_, sizeof *changes_);
    }
    StampChanger(const StampChanger&) = delete;
    StampChanger& operator=(const StampChanger&) = delete;
    uint64_t Changes() const { return changes_ == MAP_FAILED ? 0 : changes_->load(); }

  private:
    pid_t pid_ = -1;
    std::atomic<uint64_t>* changes_ = static_cast<std::atomic<uint64_t>*>(MAP_FAILED);
};

class AttacksTest : public OnAccessTest {
  protected:
    void BeforeServiceStart() override {
        OnAccessTest::BeforeServiceStart();
        ASSERT_TRUE(InsertGlobalSetting(Database(), "adminGroup", "users"));
        // The users reach the watched file system.
        ::chmod(tmpfs_.Root().c_str(), 0711);
    }

    // A folder of `uid`'s below `base`.
    static std::string FolderOf(uid_t uid, const std::string& base, const std::string& name) {
        const std::string folder = base + "/" + name;
        fs::create_directories(folder);
        EXPECT_EQ(::chown(folder.c_str(), uid, uid), 0) << folder;
        return folder;
    }

    // The attacking user's copy of this program opening the files f0..f<count - 1> of
    // `folder` (its own folder) from a thread each; ended with the test.
    class AttackingUser {
      public:
        AttackingUser(const std::string& folder, int count, const std::string& state, Files files = {})
            : state_(state) {
            testing_support::SpawnOptions options;
            options.environment = {{kUserFiles, folder}, {kUserCount, std::to_string(count)}, {kUserState, state}};
            if (files.sparseSize != 0) options.environment[kUserSize] = std::to_string(files.sparseSize);
            if (!files.writers) options.environment[kUserWriters] = "none";
            if (!files.once.empty()) options.environment[kUserOnce] = files.once;
            options.uid = kNobody;
            options.gid = kNobody;
            options.output = state + ".log";
            // A session of its own, as the user's login has.
            options.newSession = true;
            process_ = testing_support::Spawn(
                testing_support::EntryPointCommand("AttackingUser.OpensItsFilesHeldForWritingFromAThreadEach", options),
                options);
        }
        // True once every file is held and every thread opens.
        bool Ready() {
            return WaitFor([&] { return fs::exists(state_ + "/ready") || process_.Wait(0ms) != -1; }, 60s) &&
                   fs::exists(state_ + "/ready");
        }
        uint64_t Opens() const {
            std::ifstream in(state_ + "/opens");
            uint64_t opens = 0;
            in >> opens;
            return opens;
        }
        std::string Log() const { return testing_support::ReadWholeFile(state_ + ".log"); }
        std::string State(const std::string& name) const { return testing_support::ReadWholeFile(state_ + "/" + name); }

      private:
        std::string state_;
        testing_support::Process process_;
    };

    // The attacking user's files as they are opened in a loop: `name`, a folder of the
    // user's below `base`, with `count` files (those already there kept as they are).
    std::unique_ptr<AttackingUser> StartAttackingUser(const std::string& base, const std::string& name, int count,
                                                      Files files = {}) {
        const std::string folder = base + "/" + name;
        const std::string state = FolderOf(kNobody, tmpfs_.Root(), name + "-state");
        auto user = std::make_unique<AttackingUser>(folder, count, state, files);
        EXPECT_TRUE(user->Ready()) << user->Log();
        return user;
    }

    // A fresh test file for each open: judged at that open (or by the scan of its write).
    std::function<std::string(int)> FreshTestFiles(const std::string& prefix) {
        return [this, prefix](int i) { return tmpfs_.Write("fresh/" + prefix + std::to_string(i) + ".txt", kEicar); };
    }

    // Field `at` (as proc(5) numbers them, the state being the third) of the stat of each
    // thread of the process; a thread whose stat cannot be read gives an empty field.
    static std::vector<std::string> ThreadsField(pid_t pid, int at) {
        std::vector<std::string> values;
        std::error_code error;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
            values.push_back(testing_support::StatField(task.path() / "stat", at));
        return values;
    }

    // How many threads of the process run at the nice value `nice` (the 19th field).
    static int ThreadsAtNice(pid_t pid, int nice) {
        const std::vector<std::string> values = ThreadsField(pid, 19);
        return int(std::count_if(values.begin(), values.end(),
                                 [&](const std::string& value) { return !value.empty() && std::atoi(value.c_str()) == nice; }));
    }

    // The pids of the service log's "open refused" lines.
    std::set<pid_t> RefusedInLog() const {
        std::set<pid_t> pids;
        const std::string log = ServiceLog();
        const std::string said = "open refused (process ";
        for (size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1))
            pids.insert(pid_t(std::atol(log.c_str() + at + said.size())));
        return pids;
    }
};

// The test file's owner changes its stamp in a loop while root and another user open it:
// a verdict judged on one state and found on another is never turned into an allow.
TEST_F(AttacksTest, AStampChangedInALoopNeverLetsATestFileOpen) {
    ASSERT_TRUE(Judging()) << ServiceLog();
    const std::string folder = FolderOf(kNobody, tmpfs_.Mount(), "stamps");
    const struct {
        const char* name;
        Change change;
    } rows[] = {{"touch", Change::Touch}, {"chmod", Change::Chmod}, {"rename", Change::Rename}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = tmpfs_.Write(std::string("stamps/") + row.name + ".txt", kEicar);
        const std::string alias = folder + "/" + row.name + ".alias";
        ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::link(file.c_str(), alias.c_str()), 0);
        ASSERT_EQ(OpenInChild(file), EPERM) << ServiceLog();
        StampChanger changer(row.change, file, alias, kNobody);
        ASSERT_TRUE(WaitFor([&] { return changer.Changes() > 0; }));
        const auto [root, other] = RootAndOther(200, [&](int) { return file; }, [&](int) { return file; });
        std::printf("stamp changed by %s (%llu changes): root %s; uid %u %s\n", row.name,
                    static_cast<unsigned long long>(changer.Changes()), root.Figures().c_str(), kOther,
                    other.Figures().c_str());
        EXPECT_EQ(root.Refused(), root.opens.size());
        EXPECT_EQ(other.Refused(), other.opens.size());
    }
}

// A user holds 600 files of its own open for writing and opens them from 600 threads: its
// opens wait for that user's turns, root's and another user's test files are refused every
// time, each waiting for one judgement at most.
TEST_F(AttacksTest, AUsersFloodOfOpensWaitsForItsOwnTurnsOnly) {
    ASSERT_TRUE(Judging()) << ServiceLog();
    FolderOf(kNobody, tmpfs_.Mount(), "flood");
    const std::unique_ptr<AttackingUser> user = StartAttackingUser(tmpfs_.Mount(), "flood", 600);
    ASSERT_FALSE(HasFailure());
    // The flood under way.
    std::this_thread::sleep_for(1s);
    const uint64_t before = user->Opens();
    const auto started = std::chrono::steady_clock::now();
    const auto [root, other] = RootAndOther(60, FreshTestFiles("flood-root-"), FreshTestFiles("flood-other-"));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("flood of 600 threads (%.0f opens/s of its own): root %s; uid %u %s\n",
                double(user->Opens() - before) / seconds, root.Figures().c_str(), kOther, other.Figures().c_str());
    EXPECT_EQ(root.Refused(), root.opens.size());
    EXPECT_EQ(other.Refused(), other.opens.size());
    EXPECT_GT(user->Opens(), before) << user->Log();
    // Each answer wakes every one of the user's waiting threads: the threads that answer run
    // above them: the four workers and the spare reader (and the overlays' reader, where
    // the filter has their group).
    EXPECT_GE(ThreadsAtNice(ServicePid(), -10), 5) << ServiceLog();
}

// uid 65534 keeps 60 files of 11 MiB of no-op instructions (ending in the test program's
// immediates) open for writing and opens them in a loop: root's and another user's fresh
// test files are refused, and no "open refused" line names an open that went on.
TEST_F(AttacksTest, AUsersSlowFilesHoldNoOtherUsersOpen) {
    ASSERT_TRUE(Judging()) << ServiceLog();
    // Room for the set: a memory file system of its own below the watched one.
    const std::string slow = tmpfs_.Mount() + "/slow";
    fs::create_directories(slow);
    ASSERT_EQ(::mount("slow-files", slow.c_str(), "tmpfs", 0, "size=700m,mode=0755"), 0) << std::strerror(errno);
    const std::shared_ptr<void> unmount(nullptr, [&](void*) { ::umount2(slow.c_str(), MNT_DETACH); });
    const std::string probe = tmpfs_.Write("slow/probe.txt", kEicar);
    ASSERT_TRUE(WaitFor([&] { return OpenInChild(probe) == EPERM; })) << ServiceLog();
    const std::string folder = FolderOf(kNobody, slow, "set");
    std::string bytes(11 * 1024 * 1024 - 4096, '\x90');
    bytes.replace(bytes.size() - 4, 4, "\x4F\x21\x34\x28");
    for (int i = 0; i < 60; ++i) {
        const std::string file = tmpfs_.Write("slow/set/f" + std::to_string(i), bytes);
        ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
    }
    {
        const std::unique_ptr<AttackingUser> user = StartAttackingUser(slow, "set", 60);
        ASSERT_FALSE(HasFailure());
        std::this_thread::sleep_for(1s);
        const uint64_t before = user->Opens();
        const auto started = std::chrono::steady_clock::now();
        const auto [root, other] = RootAndOther(30, FreshTestFiles("slow-root-"), FreshTestFiles("slow-other-"));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("slow files (%.1f opens/s of uid %u's own): root %s; uid %u %s\n",
                    double(user->Opens() - before) / seconds, kNobody, root.Figures().c_str(), kOther,
                    other.Figures().c_str());
        EXPECT_EQ(root.Refused(), root.opens.size());
        EXPECT_EQ(other.Refused(), other.opens.size());
        EXPECT_GT(user->Opens(), before) << user->Log();
        // The lines of the refused opens come once their answers went; none names an open
        // that went on.
        std::set<pid_t> refused, wentOn;
        for (const Series* series : {&root, &other}) {
            for (const Opened& open : series->opens) (open.error == EPERM ? refused : wentOn).insert(open.pid);
        }
        WaitFor([&] {
            const std::set<pid_t> said = RefusedInLog();
            return std::includes(said.begin(), said.end(), refused.begin(), refused.end());
        }, 5s);
        for (pid_t pid : RefusedInLog()) EXPECT_FALSE(wentOn.count(pid)) << "open refused (process " << pid << ")";
    }
}

// Whether a thread of the process sleeps in the kernel's fanotify code: waits for the answer
// to an open's permission event.
bool WaitsInFanotify(pid_t pid) {
    std::error_code error;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        if (testing_support::ReadWholeFile(task.path() / "wchan").find("fanotify") !=
            std::string::npos)
            return true;
    }
    return false;
}

// uid 65534 makes 4,300 sparse files of its own just below the size the filter lets through
// unjudged, and opens each from a thread of its own, in a loop: the service reads every open
// that comes (an open is reached only by reading those before it), so root's first open of
// a test file written before the flood is refused at once, in root's turn; and the service
// reads the files it judges through the descriptors the kernel gave it, so none of its
// threads ever waits for an answer of its own.
TEST_F(AttacksTest, AFloodOfLargeFirstOpensHoldsNoOtherOpenAndTheServiceNeverWaitsOnItself) {
    ASSERT_TRUE(Judging()) << ServiceLog();
    // Root's test files and another user's, each opened first during the flood.
    std::vector<std::string> roots, others;
    for (int i = 0; i < 5; ++i) {
        roots.push_back(tmpfs_.Write("before-the-flood-" + std::to_string(i) + ".txt", kEicar));
        others.push_back(tmpfs_.Write("before-the-flood-too-" + std::to_string(i) + ".txt", kEicar));
    }
    FolderOf(kNobody, tmpfs_.Mount(), "sparse");
    const std::unique_ptr<AttackingUser> user = StartAttackingUser(tmpfs_.Mount(), "sparse", 4300, {kSparseSize, false});
    ASSERT_FALSE(HasFailure());
    std::atomic<bool> sampling{true}, waited{false};
    std::thread sampler([&] {
        while (sampling) {
            if (WaitsInFanotify(ServicePid())) waited = true;
            std::this_thread::sleep_for(5ms);
        }
    });
    // The flood under way: thousands of its opens wait.
    std::this_thread::sleep_for(2s);
    const auto [root, other] = RootAndOther(5, [&](int i) { return roots[size_t(i)]; },
                                            [&](int i) { return others[size_t(i)]; });
    std::this_thread::sleep_for(1s);
    sampling = false;
    sampler.join();
    std::printf("flood of 4,300 threads on sparse files (%llu opens of its own): root %s; uid %u %s\n",
                static_cast<unsigned long long>(user->Opens()), root.Figures().c_str(), kOther, other.Figures().c_str());
    EXPECT_EQ(root.Refused(), root.opens.size());
    EXPECT_EQ(other.Refused(), other.opens.size());
    EXPECT_LT(root.Ms(1.0), 1000.0);
    EXPECT_LT(other.Ms(1.0), 1000.0);
    EXPECT_FALSE(waited) << "a thread of the service waited for the answer to an open of its own";
}

// uid 65534 floods its own turn (1,500 sparse files held open for writing, reopened from a
// thread each: each of its opens waits long), writes the test string to a file it keeps open
// for writing, and opens it once: root's open of that file a second later joins the
// judgement waiting in the user's turn, and is refused in root's own turn (the user's with
// it), long before the user's turn or time-out comes.
TEST_F(AttacksTest, AnOpenThatJoinsAUsersWaitingJudgementIsRefusedInItsOwnTurn) {
    ASSERT_TRUE(Judging()) << ServiceLog();
    FolderOf(kNobody, tmpfs_.Mount(), "joined");
    const std::string shared = tmpfs_.Mount() + "/joined/shared.txt";
    const std::unique_ptr<AttackingUser> user =
        StartAttackingUser(tmpfs_.Mount(), "joined", 1500, {kSparseSize, true, shared});
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(WaitFor([&] { return !user->State("once-opening").empty(); })) << user->Log();
    std::this_thread::sleep_for(1s);
    const auto [root, other] = RootAndOther(1, [&](int) { return shared; }, [&](int) { return shared; });
    ASSERT_TRUE(WaitFor([&] { return !user->State("once").empty(); }, 60s)) << user->Log();
    std::printf("a user's test file joined in the user's flooded turn (%llu opens of its own): root %s; uid %u %s; "
                "the user's own open %s\n",
                static_cast<unsigned long long>(user->Opens()), root.Figures().c_str(), kOther,
                other.Figures().c_str(), std::atoi(user->State("once").c_str()) == EPERM ? "refused" : "not refused");
    EXPECT_EQ(root.Refused(), 1u) << ServiceLog();
    EXPECT_EQ(other.Refused(), 1u);
    EXPECT_LT(root.Ms(1.0), 1000.0);
    EXPECT_LT(other.Ms(1.0), 1000.0);
    EXPECT_EQ(std::atoi(user->State("once").c_str()), EPERM);
}

// Root lets a user write a file that only root could write, and that was opened clean (and
// marked so); the user writes the test string through a shared mapping, which changes no
// time: root's next open reads it, refused.
TEST_F(AttacksTest, AChangeOfWhoMayWriteAMarkedFileDropsItsMark) {
    ASSERT_TRUE(Judging()) << ServiceLog();
    std::vector<std::pair<std::string, std::string>> systems = {{"tmpfs", ""}};
    const std::string disk = tmpfs_.Mount() + "/ext4";
    fs::create_directories(disk);
    const Ext4Mount ext4(tmpfs_.Mount() + "/attributes.img", disk);
    if (ext4.Mounted()) {
        const std::string probe = tmpfs_.Write("ext4/probe.txt", kEicar);
        ASSERT_TRUE(WaitFor([&] { return OpenInChild(probe) == EPERM; }, 60s)) << ServiceLog();
        systems.push_back({"ext4", "ext4/"});
    } else {
        std::printf("no loop mount of an ext4 image here: memory file system only\n");
    }
    const std::string room(kEicar.size(), '.');
    for (const auto& [system, below] : systems) {
        for (const bool chown : {false, true}) {
            const std::string name = std::string(chown ? "chown" : "chmod") + ".bin";
            SCOPED_TRACE(system + " " + name);
            const std::string file = tmpfs_.WriteSettled(below + name, room);
            ASSERT_EQ(OpenInChild(file), 0);
            ASSERT_EQ(OpenInChild(file), 0);
            ASSERT_EQ(chown ? ::chown(file.c_str(), kNobody, kNobody) : ::chmod(file.c_str(), 0666), 0);
            fsfilter_testing::MappedWriter writer(tmpfs_.Mount() + "/" + below, name, kNobody, kEicar, false, true);
            ASSERT_TRUE(writer.Wrote());
            EXPECT_EQ(OpenInChild(file), EPERM) << ServiceLog();
            EXPECT_EQ(writer.Wait(), 0);
        }
    }
}

// A file refused as infected (its verdict remembered), then its folder excluded by an
// administrator: its next open goes on.
TEST_F(AttacksTest, AnAdministratorsExclusionFreesAFileRefusedBefore) {
    ASSERT_TRUE(Judging()) << ServiceLog();
    const std::string evil = tmpfs_.Write("excluded-later/detection-test.txt", kEicar);
    ASSERT_EQ(OpenInChild(evil), EPERM);
    ASSERT_EQ(OpenInChild(evil), EPERM);
    testing_support::SpawnOptions options;
    options.environment = {{kOtherUserRoot, root_}, {kExcluded, tmpfs_.Mount() + "/excluded-later"}};
    options.uid = kAdmin;
    options.gid = kAdminGroup;
    options.output = tmpfs_.Root() + "/administrator.log";
    ASSERT_EQ(testing_support::Spawn(testing_support::EntryPointCommand("Administrator.ExcludesAFolder", options),
                                     options)
                  .Wait(),
              0)
        << testing_support::ReadWholeFile(options.output);
    ASSERT_EQ(Count("WhiteList"), "1");
    EXPECT_EQ(OpenInChild(evil), 0) << ServiceLog();
}

// The filter's scan time-out made `scanTimeoutMs`.
class ScanTimeOutTest : public AttacksTest {
  protected:
    explicit ScanTimeOutTest(uint32_t scanTimeoutMs) : scanTimeoutMs_(scanTimeoutMs) {}
    void BeforeServiceStart() override {
        AttacksTest::BeforeServiceStart();
        const fs::path key = fs::path(root_) / "etc/VELNOR/registry/HKLM/SYSTEM/CurrentControlSet/Services/vfsflt";
        fs::create_directories(key);
        const char bytes[4] = {char(scanTimeoutMs_ & 0xFF), char(scanTimeoutMs_ >> 8 & 0xFF),
                               char(scanTimeoutMs_ >> 16 & 0xFF), char(scanTimeoutMs_ >> 24)};
        std::ofstream(key / "LocalScanTimeout", std::ios::binary).write(bytes, 4);
    }
    bool TakenBack() const { return ServiceLog().find("the scan client no longer reads the opens") != std::string::npos; }

    const uint32_t scanTimeoutMs_;
};

// A user's flood of opens with a scan time-out of 4 s (a silence limit of 4 s: probes every
// 2 s), so that a few seconds of it span several probes.
class FloodedServiceTest : public ScanTimeOutTest {
  protected:
    FloodedServiceTest() : ScanTimeOutTest(4000) {}
};

// uid 65534 opens 4,300 fresh sparse files of its own (no writers) from a thread each, in a
// loop, for more than twice the silence limit: the service answers the filter's probes from
// a thread of their own, however many opens it holds, so the filter never takes the opens
// back, and root's test files are refused every time.
TEST_F(FloodedServiceTest, AFloodOfOpensNeverMakesTheFilterTakeTheOpensBack) {
    ASSERT_TRUE(Judging()) << ServiceLog();
    FolderOf(kNobody, tmpfs_.Mount(), "probed");
    const std::unique_ptr<AttackingUser> user =
        StartAttackingUser(tmpfs_.Mount(), "probed", 4300, {kSparseSize, false});
    ASSERT_FALSE(HasFailure());
    Series root, other;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; std::chrono::steady_clock::now() < started + 2 * std::chrono::milliseconds(scanTimeoutMs_) + 2s; ++i) {
        const auto [oneOfRoots, oneOfOthers] =
            RootAndOther(1, [&](int) { return FreshTestFiles("probed-root-")(i); },
                         [&](int) { return FreshTestFiles("probed-other-")(i); });
        root.opens.push_back(oneOfRoots.opens.front());
        other.opens.push_back(oneOfOthers.opens.front());
        std::this_thread::sleep_for(500ms);
    }
    std::printf("flood of 4,300 threads on sparse files, scan time-out %u ms (%llu opens of its own): root %s; uid %u "
                "%s\n",
                scanTimeoutMs_, static_cast<unsigned long long>(user->Opens()), root.Figures().c_str(), kOther,
                other.Figures().c_str());
    EXPECT_EQ(root.Refused(), root.opens.size());
    EXPECT_EQ(other.Refused(), other.opens.size());
    EXPECT_FALSE(TakenBack()) << ServiceLog();
}

// The filter's scan time-out made short.
class StoppedServiceTest : public ScanTimeOutTest {
  protected:
    explicit StoppedServiceTest(uint32_t scanTimeoutMs = 2000) : ScanTimeOutTest(scanTimeoutMs) {}
    // Every thread of the process stands still.
    static bool Stopped(pid_t pid) {
        const std::vector<std::string> states = ThreadsField(pid, 3);
        return !states.empty() &&
               std::all_of(states.begin(), states.end(), [](const std::string& state) { return state == "T"; });
    }
    // The service stopped (SIGSTOP) for the object's life, and resumed however the test ends.
    class Stop {
      public:
        explicit Stop(pid_t service) : service_(service) {
            stopped_ = service > 0 && ::kill(service, SIGSTOP) == 0 &&
                       WaitFor([&] { return StoppedServiceTest::Stopped(service); });
        }
        ~Stop() { Resume(); }
        Stop(const Stop&) = delete;
        Stop& operator=(const Stop&) = delete;
        bool Stopped() const { return stopped_; }
        void Resume() {
            if (service_ > 0) ::kill(service_, SIGCONT);
            service_ = -1;
        }

      private:
        pid_t service_;
        bool stopped_ = false;
    };
    // The count a line of the service log starts its sentence with ("... N opens ..."), or -1.
    long CountBefore(const std::string& text) const {
        const std::string log = ServiceLog();
        const size_t at = log.rfind(text);
        if (at == std::string::npos) return -1;
        size_t start = at;
        while (start > 0 && std::isdigit(static_cast<unsigned char>(log[start - 1]))) --start;
        return start == at ? -1 : std::atol(log.c_str() + start);
    }
};

// Opens that wait for a stopped service go on, unjudged, once it answered nothing for the
// scan time-out, and the filter counts them; protection holds again once it runs.
TEST_F(StoppedServiceTest, OpensWaitForAStoppedServiceNoLongerThanTheScanTimeOut) {
    ASSERT_TRUE(Judging()) << ServiceLog();
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i) files.push_back(tmpfs_.Write("waiting-" + std::to_string(i) + ".txt", kEicar));
    const pid_t service = ServicePid();
    Stop stop(service);
    ASSERT_TRUE(stop.Stopped());
    std::vector<Opened> opens(files.size());
    {
        std::vector<std::thread> openers;
        for (size_t i = 0; i < files.size(); ++i) openers.emplace_back([&, i] { opens[i] = TimedOpen(files[i], 0); });
        for (std::thread& opener : openers) opener.join();
    }
    // They went on while the service stood still.
    EXPECT_TRUE(Stopped(service));
    for (const Opened& open : opens) {
        std::printf("an open waiting for the stopped service went on after %.0f ms (scan time-out %u ms)\n", open.ms,
                    scanTimeoutMs_);
        EXPECT_EQ(open.error, 0);
    }
    EXPECT_NE(ServiceLog().find("the scan client no longer reads the opens (it answered nothing for the scan time-out)"),
              std::string::npos)
        << ServiceLog();
    stop.Resume();
    const std::string evil = tmpfs_.Write("after-the-stop.txt", kEicar);
    EXPECT_TRUE(WaitFor([&] { return OpenInChild(evil) == EPERM; }, 60s)) << ServiceLog();
    EXPECT_GE(CountBefore(" opens went on unjudged while no scan client read them"), long(files.size())) << ServiceLog();
}

// A scan time-out of 4 s: a stop of the service for 3 s is taken back only where the
// lease-break time makes the silence limit shorter.
class ResumedServiceTest : public StoppedServiceTest {
  protected:
    ResumedServiceTest() : StoppedServiceTest(4000) {}
};

// Processes of root's that each write a fresh file of a folder and open it, again and again
// until the object goes, a fresh file judged at each open; each says in shared memory how
// many opens it made, when the one it is in began and the longest it waited.
class Openers {
  public:
    struct State {
        std::atomic<int64_t> since{0};  // CLOCK_MONOTONIC ns; 0 between opens
        std::atomic<uint64_t> opens{0};
        std::atomic<int64_t> longest{0};  // ns
    };

    Openers(const std::string& folder, int count) : count_(count) {
        void* shared =
            ::mmap(nullptr, sizeof(State) * count, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) return;
        states_ = static_cast<State*>(shared);
        for (int i = 0; i < count; ++i) new (&states_[i]) State();
        // Made before the fork: a child of a process with threads must not allocate.
        std::vector<std::string> prefixes;
        for (int i = 0; i < count; ++i) prefixes.push_back(folder + "/o" + std::to_string(i) + "-");
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) Open(prefixes[size_t(i)].c_str(), states_[i]);
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~Openers() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
        if (states_ != nullptr) ::munmap(states_, sizeof(State) * count_);
    }
    Openers(const Openers&) = delete;
    Openers& operator=(const Openers&) = delete;

    int Count() const { return int(pids_.size()); }
    const State& operator[](int i) const { return states_[i]; }
    std::vector<uint64_t> Opens() const {
        std::vector<uint64_t> opens;
        for (int i = 0; i < Count(); ++i) opens.push_back(states_[i].opens.load());
        return opens;
    }
    static int64_t Now() {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    }

  private:
    [[noreturn]] static void Open(const char* prefix, State& state) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        static constexpr char kLine[] = "a fresh file of an opener's\n";
        char path[4096];
        const auto timed = [&](const auto& open) {
            const int64_t since = Now();
            state.since.store(since);
            open();
            const int64_t waited = Now() - since;
            state.since.store(0);
            if (waited > state.longest.load()) state.longest.store(waited);
            state.opens.fetch_add(1);
        };
        for (unsigned long long n = 0;; ++n) {
            std::snprintf(path, sizeof path, "%s%llu", prefix, n);
            timed([&] {
                const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0) return;
                [[maybe_unused]] ssize_t rc = ::write(fd, kLine, sizeof kLine - 1);
                ::close(fd);
            });
            timed([&] {
                const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
            });
            ::unlink(path);
        }
    }

    int count_;
    State* states_ = nullptr;
    std::vector<pid_t> pids_;
};

// 16 processes open fresh files in a loop while the service stands still for 5 s (past the
// scan time-out of 4 s): the filter takes its groups back and says how many opens it let
// go, and once the service runs again every opener goes on.
TEST_F(ResumedServiceTest, NoOpenerIsLeftWaitingAfterTheServiceWasStoppedAndResumed) {
    ASSERT_TRUE(Judging()) << ServiceLog();
    fs::create_directories(tmpfs_.Mount() + "/resumed");
    Openers openers(tmpfs_.Mount() + "/resumed", 16);
    ASSERT_EQ(openers.Count(), 16);
    ASSERT_TRUE(WaitFor([&] {
        const std::vector<uint64_t> opens = openers.Opens();
        return std::all_of(opens.begin(), opens.end(), [](uint64_t n) { return n > 2; });
    })) << ServiceLog();
    {
        Stop stop(ServicePid());
        ASSERT_TRUE(stop.Stopped());
        std::this_thread::sleep_for(5s);
    }
    const int64_t resumedAt = Openers::Now();
    const std::vector<uint64_t> atResume = openers.Opens();
    // Each opener makes two more opens: the one it waited in, if any, returned.
    const bool wentOn = WaitFor(
        [&] {
            for (int i = 0; i < openers.Count(); ++i) {
                if (openers[i].opens.load() < atResume[size_t(i)] + 2) return false;
            }
            return true;
        },
        30s);
    std::vector<double> longest;
    int waiting = 0;
    for (int i = 0; i < openers.Count(); ++i) {
        longest.push_back(double(openers[i].longest.load()) / 1e6);
        const int64_t since = openers[i].since.load();
        if (openers[i].opens.load() < atResume[size_t(i)] + 2 && since != 0) {
            ++waiting;
            std::printf("opener %d has waited %.0f ms in one open (%.0f ms before the resume)\n", i,
                        double(Openers::Now() - since) / 1e6, double(resumedAt - since) / 1e6);
        }
    }
    std::printf("16 openers, the service stopped 5 s (scan time-out %u ms): longest waits median %.0f ms, max %.0f ms; "
                "%d left waiting\n",
                scanTimeoutMs_, fsfilter_testing::Percentile(longest, 0.5), fsfilter_testing::Percentile(longest, 1.0),
                waiting);
    EXPECT_TRUE(wentOn) << ServiceLog();
    EXPECT_NE(ServiceLog().find("the scan client no longer reads the opens (it answered nothing for the scan time-out)"),
              std::string::npos)
        << ServiceLog();
    const std::string log = ServiceLog();
    for (size_t at = log.find("the scan client no longer reads"); at != std::string::npos;
         at = log.find("the scan client no longer reads", at + 1))
        std::printf("%s\n", log.substr(at, log.find('\n', at) - at).c_str());
    // Every open was answered once: those the filter let go as it took the opens back, the
    // resumed client neither answers nor logs again.
    const size_t takenBack = log.find("the scan client no longer reads the opens");
    const std::string after = takenBack == std::string::npos ? std::string() : log.substr(takenBack);
    EXPECT_EQ(after.find("went on unjudged: no verdict within"), std::string::npos) << after;
    EXPECT_EQ(after.find("opens the client held went on unjudged"), std::string::npos) << after;
    // Protection holds again.
    EXPECT_TRUE(Judging()) << ServiceLog();
}

// The machine's lease-break time (fs.lease-break-time, not namespaced) set for the object's
// life, and put back as it was however the test ends.
class LeaseBreakTime {
  public:
    explicit LeaseBreakTime(int seconds) : saved_(testing_support::ReadWholeFile(kPath)) {
        set_ = !saved_.empty() && fsfilter_testing::WriteText(kPath, std::to_string(seconds));
    }
    ~LeaseBreakTime() {
        if (set_) fsfilter_testing::WriteText(kPath, saved_);
    }
    LeaseBreakTime(const LeaseBreakTime&) = delete;
    LeaseBreakTime& operator=(const LeaseBreakTime&) = delete;
    bool Set() const { return set_; }

  private:
    static constexpr const char* kPath = "/proc/sys/fs/lease-break-time";
    std::string saved_;
    bool set_ = false;
};

// Root's file, judged clean and marked, is written by root while the service stands still:
// at a lease-break time of 1 s, lowered after the mark was placed, the filter drops the mark
// before the service stops (no mark can outlive its lease then), and the writer goes on
// once the kernel breaks the lease; at one of 30 s, the filter gives the stopped service's
// lease back when it takes the groups back, and the writer waits no longer than that. Root's
// next open once the service judges again is refused.
TEST_F(ResumedServiceTest, AWriteWhileTheServiceStandsStillLeavesNoMarkBehind) {
    ASSERT_TRUE(Judging()) << ServiceLog();
    const std::string room(kEicar.size(), '.');
    const struct {
        int leaseBreak;  // seconds, set after the mark was placed
        bool givenBack;  // the filter gives the lease back before the kernel breaks it
    } rows[] = {{1, false}, {30, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE("lease-break time " + std::to_string(row.leaseBreak) + " s");
        const pid_t service = ServicePid();
        // A lease-break time at which marks stand.
        const LeaseBreakTime marking(30);
        ASSERT_TRUE(marking.Set());
        const std::string file = tmpfs_.WriteSettled("leased-" + std::to_string(row.leaseBreak) + ".txt", room);
        ASSERT_TRUE(WaitFor([&] { return OpenInChild(file) == 0 && fsfilter_testing::HoldsMarkOf(service, file); }))
            << ServiceLog();
        const LeaseBreakTime lowered(row.leaseBreak);
        ASSERT_TRUE(lowered.Set());
        // The filter reads it when it next looks at the service (a probe, every half
        // silence limit at most), and drops the marks that can no longer stand.
        if (row.leaseBreak < 2) {
            EXPECT_TRUE(WaitFor([&] { return !fsfilter_testing::HoldsMarkOf(service, file); }, 10s))
                << "the clean mark stands";
        }
        Opened writer;
        {
            Stop stop(service);
            ASSERT_TRUE(stop.Stopped());
            const auto stoppedAt = std::chrono::steady_clock::now();
            writer = TimedOpen(file, 0, O_WRONLY | O_TRUNC, kEicar, 60s);
            std::this_thread::sleep_until(stoppedAt + 3s);
        }
        std::printf("lease-break time %d s, the service stopped: root's writer waited %.0f ms to open the marked file "
                    "(scan time-out %u ms)\n",
                    row.leaseBreak, writer.ms, scanTimeoutMs_);
        EXPECT_EQ(writer.error, 0) << "the writer did not end";
        if (row.givenBack)
            EXPECT_LT(writer.ms, row.leaseBreak * 1000.0) << "the writer waited for the kernel's lease break";
        ASSERT_TRUE(Judging()) << ServiceLog();
        EXPECT_EQ(OpenInChild(file), EPERM) << ServiceLog();
    }
}

}  // namespace

