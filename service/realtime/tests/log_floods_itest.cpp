// What one ordinary user can make real-time protection write to the service log, in the real
// service under its runner with its file filter (support/on_access_session.h), the user in a
// session of its own: test files written and opened at 1,500 new paths, its test file
// touched in a loop while it opens it (each detection's quarantine fails), and 32 processes
// writing fresh files (more closes than may wait for a scan). Each adds at most a few dozen
// lines a minute, and root's detection in the same minute is still logged whole. The lines
// and bytes each attack adds are printed: figures to read. And what one user's detections
// in its own files leave of root's and another user's refused opens of that user's baits:
// their lines and their rows.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/testing/entry_point.h"
#include "platform/testing/spawn.h"
#include "support/on_access_session.h"

namespace {

using namespace on_access_session;
using namespace std::chrono_literals;
using fsfilter_testing::WaitFor;

constexpr uid_t kNobody = 65534;  // the flooding user
constexpr uid_t kOther = 65533;   // another user
// The lines a minute one user's flood may add at most: its budget's lines (a detection is
// two or three), the count of what it left unsaid, root's detection and the service's own.
constexpr size_t kLinesAMinute = 48;

// What the user's copy of this program is told.
constexpr const char* kFolder = "VELNOR_FLOOD_FOLDER";    // the user's folder
constexpr const char* kCount = "VELNOR_FLOOD_COUNT";      // files, or processes
constexpr const char* kSeconds = "VELNOR_FLOOD_SECONDS";  // how long it goes on
constexpr const char* kFirst = "VELNOR_FLOOD_FIRST";      // the first file's number

bool WriteFile(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    return ::close(fd) == 0 && written;
}

// Runs `step` until `seconds` (from the environment) have passed.
void For(const std::function<void()>& step) {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(std::getenv(kSeconds)));
    while (std::chrono::steady_clock::now() < end) step();
}

// ---- The user's side: run only in the copies the tests start -------------------------------

// The test file written and opened at `count` new paths, one after the other.
ENTRY_POINT(FloodingUser, WritesAndOpensTestFilesAtNewPaths) {
    const std::string folder = std::getenv(kFolder);
    int refused = 0;
    for (int i = 0; i < std::atoi(std::getenv(kCount)); ++i) {
        const std::string path = folder + "/f" + std::to_string(i) + ".txt";
        ASSERT_TRUE(WriteFile(path, kEicar)) << path << ": " << std::strerror(errno);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        refused += fd < 0 && errno == EPERM;
    }
    std::printf("%d opens refused\n", refused);
}

// The test files f<first>.txt to f<first + count - 1>.txt of the folder opened, one after
// the other: each is refused.
ENTRY_POINT(FloodingUser, OpensItsTestFiles) {
    const std::string folder = std::getenv(kFolder);
    const int first = std::atoi(std::getenv(kFirst));
    for (int i = first; i < first + std::atoi(std::getenv(kCount)); ++i) {
        const std::string path = folder + "/f" + std::to_string(i) + ".txt";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        ASSERT_TRUE(fd < 0 && errno == EPERM)
            << path << ": " << (fd < 0 ? std::strerror(errno) : "opened");
    }
}

// One process touches the test file in a loop (writing it again when it is gone), another
// opens it in a loop.
ENTRY_POINT(FloodingUser, TouchesItsTestFileWhileOpeningIt) {
    const std::string file = std::string(std::getenv(kFolder)) + "/touched.txt";
    ASSERT_TRUE(WriteFile(file, kEicar));
    const pid_t toucher = ::fork();
    if (toucher == 0) {
        For([&] {
            if (::utimensat(AT_FDCWD, file.c_str(), nullptr, 0) != 0 && errno == ENOENT)
                WriteFile(file, kEicar);
        });
        ::_exit(0);
    }
    For([&] {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    });
    ::waitpid(toucher, nullptr, 0);
}

// `count` processes each write fresh files (written, closed, deleted) in a loop.
ENTRY_POINT(FloodingUser, WritesFreshFilesFromManyProcesses) {
    const std::string folder = std::getenv(kFolder);
    std::vector<pid_t> writers;
    for (int p = 0; p < std::atoi(std::getenv(kCount)); ++p) {
        const pid_t writer = ::fork();
        if (writer == 0) {
            const std::string prefix = folder + "/p" + std::to_string(p) + "-";
            uint64_t i = 0;
            For([&] {
                const std::string path = prefix + std::to_string(i++);
                WriteFile(path,
                          "a fresh file of the user's own, number " + std::to_string(i) + "\n");
                ::unlink(path.c_str());
            });
            ::_exit(0);
        }
        writers.push_back(writer);
    }
    for (pid_t writer : writers) ::waitpid(writer, nullptr, 0);
}

// ---- The tests -------------------------------------------------------------------------------

class LogFloodTest : public OnAccessTest {
  protected:
    void BeforeServiceStart() override {
        OnAccessTest::BeforeServiceStart();
        // The user reaches the watched file system.
        ::chmod(tmpfs_.Root().c_str(), 0711);
    }

    // The user's folder below the watched file system.
    std::string UserFolder() {
        const std::string folder = tmpfs_.Mount() + "/user";
        fs::create_directories(folder);
        EXPECT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
        return folder;
    }

    // The user's copy of this program running `entry`, in a session of its own.
    testing_support::Process StartUser(const std::string& entry, const std::string& count,
                                       int seconds, int first = 0) {
        testing_support::SpawnOptions options;
        options.environment = {{kFolder, UserFolder()},
                               {kCount, count},
                               {kSeconds, std::to_string(seconds)},
                               {kFirst, std::to_string(first)}};
        options.uid = kNobody;
        options.gid = kNobody;
        options.newSession = true;
        options.output = tmpfs_.Root() + "/user.log";
        return testing_support::Spawn(
            testing_support::EntryPointCommand("FloodingUser." + entry, options), options);
    }

    // Root's fresh test file, written and opened while the flood goes on: refused, and its
    // detection (of the open, or of the write's close when its scan came first) is a whole
    // line, no count of repeats after it.
    void RootsDetectionIsWhole() {
        const std::string file =
            tmpfs_.Write("root/" + std::to_string(++rootFiles_) + ".txt", kEicar);
        ASSERT_EQ(fsfilter_testing::OpenInChild(file), EPERM) << ServiceLog();
        const std::regex line(" in " + file +
                              ": (open refused|found as it was written) \\(process [0-9]+\\)\n");
        EXPECT_TRUE(WaitFor([&] { return std::regex_search(ServiceLog(), line); }, 60s))
            << "no whole line of " << file << "\n"
            << ServiceLog();
    }

    // The log's lines and bytes now.
    struct Size {
        size_t lines = 0;
        size_t bytes = 0;
    };
    Size LogSize() const {
        const std::string log = ServiceLog();
        return {size_t(std::count(log.begin(), log.end(), '\n')), log.size()};
    }

    // Once the log took no line for two seconds (what the flood left for later is written):
    // the lines and bytes added since `before`, `started` the flood's beginning, printed
    // and held to the bound of its minutes.
    void ExpectBounded(const char* attack, Size before,
                       std::chrono::steady_clock::time_point started) {
        Size last = LogSize();
        auto still = std::chrono::steady_clock::now();
        WaitFor(
            [&] {
                const Size now = LogSize();
                if (now.bytes != last.bytes) {
                    last = now;
                    still = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - still >= 2s;
            },
            120s);
        const double seconds = std::chrono::duration<double>(still - started).count();
        const size_t lines = last.lines - before.lines;
        std::printf("%s: %zu lines, %zu bytes in %.0f s\n", attack, lines,
                    last.bytes - before.bytes, seconds);
        const size_t minutes = size_t(seconds / 60) + 1;
        EXPECT_LE(lines, kLinesAMinute * minutes) << ServiceLog().substr(0, 20000);
    }

    int rootFiles_ = 0;
};

// Test files written and opened at 1,500 new paths: the first detections are whole lines,
// the others one count with the number of their paths.
TEST_F(LogFloodTest, DetectionsAtNewPaths) {
    ASSERT_TRUE(Judging()) << ServiceLog();
    const Size before = LogSize();
    const auto started = std::chrono::steady_clock::now();
    testing_support::Process user = StartUser("WritesAndOpensTestFilesAtNewPaths", "1500", 0);
    ASSERT_TRUE(WaitFor(
        [&] { return ServiceLog().find(tmpfs_.Mount() + "/user/f") != std::string::npos; }, 60s))
        << ServiceLog();
    RootsDetectionIsWhole();
    ASSERT_EQ(user.Wait(5min), 0) << testing_support::ReadWholeFile(tmpfs_.Root() + "/user.log");
    ExpectBounded("1,500 detections at new paths", before, started);
    // What was left unsaid is told as the service stops, if its minute has not passed: every
    // path is in a whole line or a count.
    ::kill(runner_, SIGTERM);
    WaitServiceEnded();
    const std::string log = ServiceLog();
    const std::regex whole("in " + tmpfs_.Mount() + "/user/(f[0-9]+)\\.txt: [^\n]*\\)\n");
    const std::regex counted(
        "Detections in files (?:of|opened by|written by) uid 65534: [0-9]+ more lines? about "
        "([0-9]+) paths? since");
    std::set<std::string> written;
    for (std::sregex_iterator it(log.begin(), log.end(), whole), end; it != end; ++it)
        written.insert((*it)[1]);
    size_t paths = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), counted), end; it != end; ++it)
        paths += std::stoul((*it)[1]);
    std::printf("%zu paths in whole lines, %zu counted\n", written.size(), paths);
    EXPECT_GE(written.size() + paths, 1500u) << log;
}

// The test file touched in a loop while its owner opens it, detections quarantined: each
// quarantine fails (the file changed while it was packed), and the repeats are folded.
TEST_F(LogFloodTest, ATouchLoopOnATestFile) {
    ASSERT_TRUE(Judging()) << ServiceLog();
    ServiceSuggestedActionRequestResponse quarantine;
    quarantine.SuggestedAction = 0;
    ASSERT_TRUE(client_.Ask(With<RK::SetSuggestedAction>(quarantine)));
    const Size before = LogSize();
    const auto started = std::chrono::steady_clock::now();
    testing_support::Process user = StartUser("TouchesItsTestFileWhileOpeningIt", "1", 20);
    ASSERT_TRUE(WaitFor(
        [&] { return ServiceLog().find(tmpfs_.Mount() + "/user/touched") != std::string::npos; },
        60s))
        << ServiceLog();
    RootsDetectionIsWhole();
    ASSERT_EQ(user.Wait(2min), 0) << testing_support::ReadWholeFile(tmpfs_.Root() + "/user.log");
    ExpectBounded("a touch loop on a test file", before, started);
}

// 32 processes write fresh files: more closes come than may wait for a scan, which the log
// says once.
TEST_F(LogFloodTest, ACloseWriteStorm) {
    ASSERT_TRUE(Judging()) << ServiceLog();
    const std::string full = "too many closed files wait for a scan";
    const Size before = LogSize();
    const auto started = std::chrono::steady_clock::now();
    testing_support::Process user = StartUser("WritesFreshFilesFromManyProcesses", "32", 20);
    ASSERT_TRUE(WaitFor([&] { return ServiceLog().find(full) != std::string::npos; }, 60s))
        << ServiceLog();
    RootsDetectionIsWhole();
    ASSERT_EQ(user.Wait(2min), 0) << testing_support::ReadWholeFile(tmpfs_.Root() + "/user.log");
    ExpectBounded("32 processes writing fresh files", before, started);
    const std::string log = ServiceLog();
    size_t said = 0;
    for (size_t at = log.find(full); at != std::string::npos; at = log.find(full, at + 1)) ++said;
    EXPECT_EQ(said, 1u);
}

// One user's detections in its own files around root's and another user's refused opens of
// that user's baits in a shared folder: what the log tells and the database keeps of the
// refusals. The files are there before the service starts, so that each open of one is a
// detection of its own and nothing else is. Each user keeps 100 real-time rows here, not
// 1,000, so that the flood that pushes out a user's oldest is quick.
class RefusalsAmidAFloodTest : public LogFloodTest {
  protected:
    static constexpr int kFirstDetections = 30;  // more than a minute's writings of a user
    static constexpr int kKept = 100;            // the rows a user keeps
    static constexpr int kFlood = 110;           // more than it keeps

    void BeforeServiceStart() override {
        LogFloodTest::BeforeServiceStart();
        ASSERT_TRUE(InsertGlobalSetting(Database(), "scanLogsPerUser", std::to_string(kKept)));
        const std::string folder = UserFolder();
        for (int i = 0; i < kFirstDetections + kFlood; ++i)
            Owned(folder + "/f" + std::to_string(i) + ".txt");
        const std::string shared = tmpfs_.Mount() + "/shared";
        fs::create_directories(shared);
        ::chmod(shared.c_str(), 01777);
        for (const std::string& bait : {RootsBait(), OthersBait(), Probe()}) Owned(bait);
    }
    // A test file of the flooding user's.
    static void Owned(const std::string& path) {
        ASSERT_TRUE(WriteFile(path, kEicar)) << path;
        ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path;
    }
    std::string RootsBait() const { return tmpfs_.Mount() + "/shared/bait-for-root.txt"; }
    std::string OthersBait() const { return tmpfs_.Mount() + "/shared/bait-for-another.txt"; }
    std::string Probe() const { return tmpfs_.Mount() + "/shared/probe.txt"; }

    // The detections the real-time log counts.
    long Detections() {
        return std::stol("0" + Row("SELECT InfectedObjectsCount FROM ScanLogs WHERE ScanType=2"));
    }
    // The flooding user's opens of `count` of its files from number `first`, all refused.
    void Flood(int first, int count) {
        testing_support::Process user =
            StartUser("OpensItsTestFiles", std::to_string(count), 0, first);
        ASSERT_EQ(user.Wait(5min), 0)
            << testing_support::ReadWholeFile(tmpfs_.Root() + "/user.log");
    }
    // The open of `path` as `uid`: refused.
    void RefusedAs(const std::string& path, uid_t uid) {
        EXPECT_EQ(fsfilter_testing::WaitOpen(fsfilter_testing::StartOpenInChild(
                      path, fsfilter_testing::Namespace::Test, uid)),
                  EPERM)
            << path;
    }
    // Whether a line of the log tells the refused open of `path`.
    bool Told(const std::string& path) {
        return ServiceLog().find(" in " + path + ": open refused (process ") != std::string::npos;
    }
    // Its detail rows.
    std::string Rows(const std::string& path) {
        return Row("SELECT COUNT(*) FROM ScanLogDetails WHERE FileName='" + path + "'");
    }
    // Whom its row is counted against (Owner) and whose file it is (FileUid, none before
    // the rows kept it).
    std::string Whose(const std::string& path) {
        return Row(
            "SELECT Owner || ':' || IFNULL(FileUid, '-') FROM ScanLogDetails WHERE FileName='" +
            path + "'");
    }
};

TEST_F(RefusalsAmidAFloodTest, RootsAndAnotherUsersRefusalsAreToldAndKept) {
    // Judging once the probe is refused: its one detection recorded, every later one counted.
    ASSERT_TRUE(WaitFor([&] { return fsfilter_testing::OpenInChild(Probe()) == EPERM; }, 60s))
        << ServiceLog();
    ASSERT_TRUE(WaitFor([&] { return Detections() == 1; }, 60s)) << ServiceLog();
    const auto started = std::chrono::steady_clock::now();
    Flood(0, kFirstDetections);
    RefusedAs(RootsBait(), 0);
    RefusedAs(OthersBait(), kOther);
    // Their rows are there before the flood's: each row it adds is newer.
    ASSERT_TRUE(WaitFor([&] { return Rows(RootsBait()) == "1" && Rows(OthersBait()) == "1"; }, 60s))
        << ServiceLog();
    Flood(kFirstDetections, kFlood);
    ASSERT_TRUE(WaitFor([&] { return Detections() == 1 + kFirstDetections + 2 + kFlood; }, 60s))
        << Detections() << "\n"
        << ServiceLog();
    std::printf("%d detections in %.1f s\n", kFirstDetections + 2 + kFlood,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    const std::string ownersRows =
        Row("SELECT COUNT(*) FROM ScanLogDetails WHERE Owner=" + std::to_string(kNobody));
    std::printf(
        "root's refusal: %s, its rows %s (%s); the other user's: %s, its rows %s (%s); the "
        "flooding "
        "user's rows %s\n",
        Told(RootsBait()) ? "told" : "not told", Rows(RootsBait()).c_str(),
        Whose(RootsBait()).c_str(), Told(OthersBait()) ? "told" : "not told",
        Rows(OthersBait()).c_str(), Whose(OthersBait()).c_str(), ownersRows.c_str());
    // Told at once, not after the flooding user's minute.
    EXPECT_TRUE(Told(RootsBait())) << ServiceLog();
    EXPECT_TRUE(Told(OthersBait())) << ServiceLog();
    // Kept, counted against the one refused; the detected file's owner is the flooding user.
    EXPECT_EQ(Whose(RootsBait()), "0:65534");
    EXPECT_EQ(Whose(OthersBait()), "65533:65534");
    // The flooding user keeps its own newest rows, no more.
    EXPECT_EQ(ownersRows, std::to_string(kKept));
}

}  // namespace
