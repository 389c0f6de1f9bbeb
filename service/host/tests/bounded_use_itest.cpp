// What ordinary users can make the running service log, store and hold, tried as users who
// want to hurt the machine would: one user's flood of refused requests, one user's file
// detected again and again as it is touched and opened, one user's scans beyond its share
// of the scan logs, and ten users holding every socket they may while an administrator who
// is not root asks. Each case prints what the attack added (log lines and bytes, rows,
// database bytes) or how long the administrator waited.
//
// The service runs through the runner with the bundled signature set and the file filter
// watching a memory file system of the test's own (a private mount namespace). The users
// are children of the test that make system calls alone (the test has threads of its own):
// every address and record they use is made before the fork.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>

#include <grp.h>

#include "support/watched_tmpfs.h"

namespace {

using namespace service_session;

constexpr uid_t kNobody = 65534;
// An administrator who is not root: its primary group is the admin group the test names.
constexpr uid_t kAdmin = 4242;
constexpr const char* kAdminGroup = "users";
constexpr std::string_view kTestFile =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Monotonic seconds, as a child may read them.
double MonotonicNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// One request as the socket carries it: the flag byte of a last record, then the message.
std::vector<uint8_t> RecordOf(const SerializedObject& request) {
    std::vector<uint8_t> record(1 + request.Length());
    std::memcpy(record.data() + 1, request.Data(), request.Length());
    return record;
}

sockaddr_un RequestAddress(const std::string& root) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = root + "/run/velnor/velnor";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// In a child: a request socket connected, or -1.
int ConnectRequests(const sockaddr_un& address) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// In a child: sends the record and waits up to `ms` for the first record of its reply;
// true when one came (a refused connection is reset or closed instead).
bool AskOnce(int fd, const std::vector<uint8_t>& record, uint8_t* buffer, size_t size, int ms) {
    if (::send(fd, record.data(), record.size(), MSG_NOSIGNAL) != ssize_t(record.size())) return false;
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, ms) != 1) return false;
    return ::recv(fd, buffer, size, 0) > 0;
}

// A child of the test that runs `body` as uid and gid (no other group) and hands its
// result back through a pipe; the parent's side reads it.
class UserChild {
  public:
    template <class Body>
    UserChild(uid_t uid, gid_t gid, Body body) {
        int result[2], release[2];
        if (::pipe(result) != 0 || ::pipe(release) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(result[0]);
            ::close(release[1]);
            rlimit limit{4096, 4096};
            ::setrlimit(RLIMIT_NOFILE, &limit);
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
            ::alarm(300);  // never outlives a failed test
            const double value = body();
            if (::write(result[1], &value, sizeof value) != sizeof value) ::_exit(4);
            char held = 0;
            if (::read(release[0], &held, 1) < 0) ::_exit(5);  // until the parent lets go
            ::_exit(0);
        }
        ::close(result[1]);
        ::close(release[0]);
        result_ = result[0];
        release_ = release[1];
    }
    ~UserChild() {
        Release();
        if (result_ >= 0) ::close(result_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    // The body's result once it has one (it then holds what it opened until released);
    // nothing when it failed or took longer than `limit`.
    std::optional<double> Result(std::chrono::seconds limit = std::chrono::seconds(120)) {
        pollfd wait{result_, POLLIN, 0};
        double value = 0;
        if (::poll(&wait, 1, int(std::chrono::milliseconds(limit).count())) != 1 ||
            ::read(result_, &value, sizeof value) != sizeof value)
            return std::nullopt;
        return value;
    }
    // A byte, not the end of the pipe: the children made after this one hold its end too.
    void Release() {
        if (release_ < 0) return;
        const char go = 1;
        [[maybe_unused]] const ssize_t sent = ::write(release_, &go, 1);
        ::close(release_);
        release_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int result_ = -1, release_ = -1;
};

class BoundedUseTest : public watched_tmpfs::WatchedTmpfsTest {
  protected:
    void SetUp() override {
        WatchedTmpfsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Client probe(false);
        ASSERT_TRUE(probe.Connect());
        ASSERT_TRUE(SignaturesLoaded(probe)) << ServiceLog();
        ASSERT_TRUE(ProtectionsReportedOn(probe)) << ServiceLog();
    }
    void BeforeServiceStart() override {
        WatchedTmpfsTest::BeforeServiceStart();
        ASSERT_TRUE(InsertGlobalSetting(Database(), "adminGroup", kAdminGroup));
        for (const auto& [setting, value] : settings_) {
            ASSERT_TRUE(InsertGlobalSetting(Database(), setting, value));
        }
    }

    // The service log's lines and bytes so far.
    std::pair<size_t, uintmax_t> LogSize() const {
        const std::string log = ServiceLog();
        return {size_t(std::count(log.begin(), log.end(), '\n')), log.size()};
    }
    size_t LogCount(const std::string& text) const {
        const std::string log = ServiceLog();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    uintmax_t DatabaseBytes() const {
        std::error_code error;
        uintmax_t total = 0;
        for (const char* suffix : {"", "-wal", "-journal"}) {
            const uintmax_t one = fs::file_size(Database() + suffix, error);
            if (!error) total += one;
        }
        return total;
    }
    long Number(const std::string& sql) const {
        const std::string text = QueryText(Database(), sql);
        return text.empty() ? -1 : std::stol(text);
    }
    // Waits until `value` has not changed for a second (at most a minute); its last value.
    template <class Value>
    auto Settled(Value value) {
        auto last = value();
        auto stable = std::chrono::steady_clock::now();
        const auto deadline = stable + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < deadline &&
               std::chrono::steady_clock::now() - stable < std::chrono::seconds(1)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            auto now = value();
            if (now != last) {
                last = now;
                stable = std::chrono::steady_clock::now();
            }
        }
        return last;
    }
    // Stops the service as its manager does; what it logs on its way out is in the log.
    void StopService() {
        ASSERT_GT(runner_, 0);
        ::kill(runner_, SIGTERM);
        int status = 0;
        ASSERT_TRUE(Eventually([&] { return ::waitpid(runner_, &status, WNOHANG) == runner_; },
                               std::chrono::minutes(2)));
        runner_ = -1;
        network_.KillAll();
    }
    gid_t AdminGid() const {
        const group* admins = ::getgrnam(kAdminGroup);
        return admins == nullptr ? gid_t(-1) : admins->gr_gid;
    }

    std::vector<std::pair<std::string, std::string>> settings_;
};

TEST_F(BoundedUseTest, RefusalsOfOneUserAreLoggedOnceAMinuteWithTheirCount) {
    constexpr int kRequests = 5000;
    const std::vector<uint8_t> record = RecordOf(Simple(RK::DisableAllProtection));
    const sockaddr_un address = RequestAddress(root_);
    std::vector<uint8_t> buffer(32 << 10);
    const auto [linesBefore, bytesBefore] = LogSize();
    UserChild user(kNobody, kNobody, [&] {
        const int fd = ConnectRequests(address);
        if (fd < 0) return -1.0;
        const double start = MonotonicNow();
        for (int i = 0; i < kRequests; ++i) {
            // Each is answered with the empty reply.
            if (!AskOnce(fd, record, buffer.data(), buffer.size(), 10'000)) return -2.0;
        }
        return MonotonicNow() - start;
    });
    const std::optional<double> took = user.Result();
    ASSERT_TRUE(took && *took >= 0) << (took ? *took : 0) << ServiceLog();
    // The refusals are all in the log by the time the last was answered.
    const auto [linesAfter, bytesAfter] = LogSize();
    std::cout << "[ figures  ] " << kRequests << " refused requests 16 of uid 65534 in " << *took
              << " s added " << linesAfter - linesBefore << " lines (" << bytesAfter - bytesBefore
              << " bytes) to the service log\n";
    EXPECT_EQ(LogCount("Request 16 refused: uid 65534 is not an administrator"), 1u) << ServiceLog();
    // The others are counted, and the count is logged by the next minute or, as here, as the
    // service stops.
    StopService();
    EXPECT_EQ(LogCount("Request 16 refused: uid 65534 is not an administrator (" +
                       std::to_string(kRequests - 1) + " more since "),
              1u)
        << ServiceLog();
}

TEST_F(BoundedUseTest, RepeatedDetectionsOfOneFileAreOneRowAndOneLineAMinute) {
    constexpr int kCycles = 2000;
    Client root;
    ASSERT_TRUE(root.Connect());
    ASSERT_TRUE(root.Synchronize());
    // Every detection leaves the file where it is, to be touched and opened again.
    LeaveDetectedFiles(root);
    // The file filter judges opens on the memory file system once a probe is refused there.
    const std::string probe = tmpfs_.Write("probe.txt", std::string(kTestFile));
    ASSERT_TRUE(Eventually([&] { return fsfilter_testing::OpenInChild(probe) == EPERM; },
                           std::chrono::seconds(30)))
        << ServiceLog();
    const std::string file = tmpfs_.Write("home/test-file.txt", std::string(kTestFile));
    ASSERT_EQ(::chmod(tmpfs_.Root().c_str(), 0755), 0);  // the user reaches its home there
    ASSERT_EQ(::chown((tmpfs_.Mount() + "/home").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
    const std::string threat = "in " + file + ": ";
    // The file's detection as it was written is in before the user begins.
    Eventually([&] { return LogCount(threat + "found as it was written") != 0; }, std::chrono::seconds(10));

    const long rowsBefore = Number("SELECT COUNT(*) FROM ScanLogDetails");
    const uintmax_t databaseBefore = DatabaseBytes();
    const auto [linesBefore, bytesBefore] = LogSize();
    const size_t aboutBefore = LogCount(threat);
    const auto start = std::chrono::steady_clock::now();
    UserChild user(kNobody, kNobody, [&] {
        int refused = 0;
        for (int i = 0; i < kCycles; ++i) {
            ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
            } else if (errno == EPERM) {
                ++refused;
            }
        }
        return double(refused);
    });
    const std::optional<double> refused = user.Result(std::chrono::seconds(300));
    const double cycles = Since(start);
    const long endedAt = long(std::time(nullptr));
    ASSERT_TRUE(refused) << ServiceLog();
    EXPECT_EQ(*refused, kCycles) << "an open of the detected file was let through";
    // Each refused open's detection has been recorded once the log stands still.
    const size_t lines = Settled([&] { return LogCount(threat); }) - aboutBefore;
    const double took = Since(start);
    const long rows = Number("SELECT COUNT(*) FROM ScanLogDetails") - rowsBefore;
    const auto [linesAfter, bytesAfter] = LogSize();
    std::cout << "[ figures  ] " << kCycles << " touch-and-open cycles of uid 65534's test file in "
              << cycles << " s (recorded by " << took << " s) added " << rows << " ScanLogDetails rows, "
              << (long long)(DatabaseBytes() - databaseBefore) << " bytes to Velnor.db, "
              << linesAfter - linesBefore << " log lines (" << bytesAfter - bytesBefore
              << " bytes), " << lines << " of them about the file\n";
    // One row, its time the latest detection's; the real-time log counts every one.
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(lines, 2u) << ServiceLog();  // how it was found, and what was done
    EXPECT_GE(Number("SELECT InfectedObjectsCount FROM ScanLogs WHERE ScanType=2"), kCycles);
    EXPECT_GE(Number("SELECT MAX(CreationTime) FROM ScanLogDetails"), endedAt - 2);
    StopService();
    // The repeats are counted in the log as the service stops.
    EXPECT_EQ(LogCount(" more since "), 2u) << ServiceLog();
}

// The bound of the scan logs is set before the service starts.
class ScanLogBoundTest : public BoundedUseTest {
  protected:
    ScanLogBoundTest() { settings_ = {{"scanLogsPerUser", "5"}}; }
};

TEST_F(ScanLogBoundTest, OneUsersScanLogsStayWithinItsBoundAndRootsStay) {
    constexpr int kScans = 20;
    // Root's detection in a folder no one else may read, and the user's in its own.
    fs::create_directories(root_ + "/secret");
    ::chmod((root_ + "/secret").c_str(), 0700);
    std::ofstream(root_ + "/secret/bad.com") << kTestFile;
    const std::string home = root_ + "/home-nobody";
    fs::create_directories(home);
    ::chown(home.c_str(), kNobody, kNobody);
    Client root;
    ASSERT_TRUE(root.Connect());
    ASSERT_TRUE(root.Synchronize());
    LeaveDetectedFiles(root);
    const auto scanToEnd = [&](const std::string& path) {
        ServiceScanFilesRequest scan;
        scan.Paths = {platform::FromUtf8(path)};
        auto task = root.Response<ServiceScanTaskResponse>(With<RK::ScanFiles>(scan));
        EXPECT_TRUE(task && task->TaskId != 0);
        if (!task) return int64_t{0};
        root.EventsUntil(
            [&](const ServiceEvent& e) { return e.Kind == EK::TaskEnd && TaskOf(e) == task->TaskId; },
            std::chrono::seconds(60));
        return task->TaskId;
    };
    const int64_t rootTask = scanToEnd(root_ + "/secret");
    ASSERT_NE(rootTask, 0);

    // The user's scans of its own detection, one after another, as fast as they end.
    std::ofstream(home + "/mine.com") << kTestFile;
    ::chown((home + "/mine.com").c_str(), kNobody, kNobody);
    const std::vector<uint8_t> record = [&] {
        ServiceScanFilesRequest scan;
        scan.Paths = {platform::FromUtf8(home)};
        return RecordOf(With<RK::ScanFiles>(scan));
    }();
    const sockaddr_un address = RequestAddress(root_);
    std::vector<uint8_t> buffer(32 << 10);
    const long logsBefore = Number("SELECT COUNT(*) FROM ScanLogs");
    const long rowsBefore = Number("SELECT COUNT(*) FROM ScanLogDetails");
    const uintmax_t databaseBefore = DatabaseBytes();
    UserChild user(kNobody, kNobody, [&] {
        const int fd = ConnectRequests(address);
        if (fd < 0) return -1.0;
        int started = 0;
        for (int i = 0; i < kScans; ++i) {
            // A user has at most eight tasks at once: a refused one is asked again.
            for (int tries = 0; tries < 600; ++tries) {
                if (!AskOnce(fd, record, buffer.data(), buffer.size(), 10'000)) return -2.0;
                int64_t id = 0;  // response kind (4 bytes), then the task id
                std::memcpy(&id, buffer.data() + 5, sizeof id);
                if (id != 0) {
                    ++started;
                    break;
                }
                ::usleep(100'000);
            }
        }
        return double(started);
    });
    const std::optional<double> started = user.Result(std::chrono::seconds(300));
    ASSERT_TRUE(started) << ServiceLog();
    EXPECT_EQ(*started, kScans);
    const auto users = [&] {
        return Number("SELECT COUNT(*) FROM ScanLogs WHERE EndDate != 0 AND TaskId IN "
                      "(SELECT TaskId FROM TaskOwners WHERE Uid=65534)");
    };
    ASSERT_TRUE(Eventually([&] { return Number("SELECT COUNT(*) FROM ScanLogs WHERE EndDate=0 AND ScanType!=2") == 0; },
                           std::chrono::seconds(120)));
    const long logs = Number("SELECT COUNT(*) FROM ScanLogs") - logsBefore;
    const long rows = Number("SELECT COUNT(*) FROM ScanLogDetails") - rowsBefore;
    std::cout << "[ figures  ] " << kScans << " scans of uid 65534 added " << logs
              << " ScanLogs rows and " << rows << " ScanLogDetails rows, "
              << (long long)(DatabaseBytes() - databaseBefore) << " bytes to Velnor.db; the user keeps "
              << users() << " scan logs\n";
    // A log ends, then the user's oldest beyond the bound go: the last one's may be a moment
    // behind its end.
    const auto details = [&] {
        return Number("SELECT COUNT(*) FROM ScanLogDetails WHERE TaskId IN "
                      "(SELECT TaskId FROM TaskOwners WHERE Uid=65534)");
    };
    EXPECT_TRUE(Eventually([&] { return users() == 5 && details() == 5; }, std::chrono::seconds(10)))
        << users() << " scan logs, " << details() << " detail rows";
    // Root's log and its detection stay.
    EXPECT_EQ(Number("SELECT COUNT(*) FROM ScanLogs WHERE TaskId=" + std::to_string(rootTask)), 1);
    EXPECT_EQ(Number("SELECT COUNT(*) FROM ScanLogDetails WHERE TaskId=" + std::to_string(rootTask)), 1);
}

TEST_F(BoundedUseTest, TenUsersHoldingEverySocketLeaveAnAdministratorAnswered) {
    constexpr int kUsers = 10;
    constexpr int kSockets = 64;
    const std::vector<uint8_t> record = RecordOf(Simple(RK::GetSystemInfo));
    const sockaddr_un address = RequestAddress(root_);
    std::vector<uint8_t> buffer(32 << 10);
    std::vector<std::unique_ptr<UserChild>> users;
    double held = 0;
    for (int i = 0; i < kUsers; ++i) {
        const uid_t uid = 5001 + i;
        users.push_back(std::make_unique<UserChild>(uid, uid, [&] {
            int answered = 0;
            for (int s = 0; s < kSockets; ++s) {
                const int fd = ConnectRequests(address);
                if (fd >= 0 && AskOnce(fd, record, buffer.data(), buffer.size(), 10'000)) ++answered;
            }
            return double(answered);
        }));
        const std::optional<double> answered = users.back()->Result();
        ASSERT_TRUE(answered) << ServiceLog();
        held += *answered;
    }
    const auto ask = [&](uid_t uid, gid_t gid) {
        UserChild asker(uid, gid, [&] {
            const double start = MonotonicNow();
            const int fd = ConnectRequests(address);
            if (fd < 0 || !AskOnce(fd, record, buffer.data(), buffer.size(), 10'000)) return -1.0;
            return MonotonicNow() - start;
        });
        return asker.Result().value_or(-1);
    };
    const double admin = ask(kAdmin, AdminGid());
    const double rootTook = ask(0, 0);
    const double other = ask(5100, 5100);
    std::cout << "[ figures  ] " << kUsers << " ordinary users hold " << held
              << " answered sockets; the administrator (uid " << kAdmin << ", not root) "
              << (admin < 0 ? std::string("got no answer (connection reset)")
                            : "was answered in " + std::to_string(admin * 1000) + " ms")
              << ", root in " << rootTook * 1000 << " ms\n";
    EXPECT_GE(admin, 0) << "the administrator was not answered";
    EXPECT_GE(rootTook, 0) << "root was not answered";
    EXPECT_LT(other, 0) << "an eleventh ordinary user was answered beyond the total";
    EXPECT_LE(held, 512);
}

}  // namespace
