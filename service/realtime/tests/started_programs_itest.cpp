// The client of the guard's report port against a port this test serves (the guard's
// kernel side is the boundary this test is not about), with real processes: an infected
// program is ended through its pidfd before its detection is reported (its lines told with
// the user who started it), from a file that has a name here or from a memfd that has none;
// a clean one runs on; a report that no longer
// names its process (another start time, another program, a process that is gone) or that
// comes while judging is off is never judged; one user's flood of reports leaves places for
// another's; malformed records are dropped, losses are logged, and the client comes back
// after the guard's connection ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "platform/driver_daemon.h"
#include "platform/testing/cpu_ticks.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wait_until.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "procguard/exec_reports.h"
#include "velnor/realtime/started_programs.h"

namespace {

using namespace std::chrono_literals;
using namespace Velnor::Realtime;
using platform::UniqueFd;
using procguard::ExecReport;

// A child that executes a program (`folder` and `name` as for execveat) and sleeps; ended
// and reaped with the object.
class Child {
  public:
    Child(int folder, const char* name) {
        const char* argv[] = {"sleep", "1000", nullptr};
        const int flags = *name == '\0' ? AT_EMPTY_PATH : 0;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::syscall(SYS_execveat, folder, name, argv, environ, flags);
            ::_exit(127);
        }
        struct stat program {};
        ::fstatat(folder, name, &program, flags);
        // Reported once it runs the program.
        testing_support::WaitUntil([&] {
            struct stat exe {};
            return ::stat(("/proc/" + std::to_string(pid_) + "/exe").c_str(), &exe) == 0 &&
                   exe.st_ino == program.st_ino && exe.st_dev == program.st_dev;
        });
        report_.processId = uint32_t(pid_);
        report_.reasons = *name == '\0' ? procguard::kInternalMount | procguard::kUnwatched
                                        : procguard::kUnwatched;
        report_.startTime = testing_support::StartTicks(pid_) *
                            (1'000'000'000ull / uint64_t(::sysconf(_SC_CLK_TCK)));
        report_.deviceMajor = major(program.st_dev);
        report_.deviceMinor = minor(program.st_dev);
        report_.inode = program.st_ino;
    }
    ~Child() {
        ::kill(pid_, SIGKILL);
        Ended();
    }
    pid_t Pid() const { return pid_; }
    const ExecReport& Report() const { return report_; }
    // True once it ended by SIGKILL (reaped then).
    bool Killed() {
        if (status_ < 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
            status_ = status;
        }
        return WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL;
    }
    bool Running() { return !Ended(); }

  private:
    bool Ended() {
        if (status_ >= 0) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = status;
        return true;
    }
    pid_t pid_ = -1;
    int status_ = -1;
    ExecReport report_;
};

class StartedProgramsTest : public ::testing::Test {
  protected:
    struct Judged {
        pid_t pid;
        std::u16string path;
        bool named;
        ino_t inode;
    };

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the client believes only a port of root's";
        ::setenv("VELNOR_ROOT", root_.Path().c_str(), 1);
        ASSERT_EQ(platform::drivers::EnsureDriverFolder(), 0);
        std::string error;
        ASSERT_EQ(platform::drivers::ListenOnPort(procguard::ReportPortPath(), &listener_, &error),
                  0)
            << error;
        std::filesystem::copy_file(std::filesystem::canonical("/bin/sleep"), program_);
        ::chmod(program_.c_str(), 0755);
        memfd_.Reset(
            int(::syscall(SYS_memfd_create, "started-test", MFD_CLOEXEC | 0x0010 /* MFD_EXEC */)));
        if (!memfd_ && errno == EINVAL)
            memfd_.Reset(int(::syscall(SYS_memfd_create, "started-test", MFD_CLOEXEC)));
        ASSERT_TRUE(memfd_);
        const std::string bytes = testing_support::ReadWholeFile(program_);
        ASSERT_EQ(::write(memfd_.Get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
        if (testing_support::ReadWholeFile("/proc/sys/vm/memfd_noexec").starts_with("2"))
            GTEST_SKIP() << "vm.memfd_noexec refuses memfd programs";

        StartedProgramsOptions options;
        options.judge = [this](const StartedImage& image) {
            struct stat file {};
            ::fstat(image.fd, &file);
            std::unique_lock hold(lock_);
            ++judging_calls_;
            released_.wait(hold, [&] { return !holding_; });
            judged_.push_back({image.processId, image.path, image.named, file.st_ino});
            ImageJudgement judgement;
            judgement.infected = infected_.contains(file.st_ino);
            judgement.threat = u"Test.Started.Program";
            const pid_t pid = image.processId;
            judgement.report = [this, pid] {
                std::lock_guard hold(lock_);
                reported_.push_back(pid);
                endedBeforeReport_ = endedBeforeReport_ &&
                                     LogSaidLocked("process " + std::to_string(pid) + " ended");
            };
            return judgement;
        };
        options.judging = [this] {
            ++asked_;
            return judging_.load();
        };
        options.log = [this](std::string_view line) {
            std::lock_guard hold(lock_);
            log_.emplace_back(line);
        };
        // A detection's lines, told with the user who started the program.
        options.detectionLog = [this](uid_t user, const std::u16string&, std::string_view line) {
            std::lock_guard hold(lock_);
            log_.push_back("uid " + std::to_string(user) + ": " + std::string(line));
        };
        options.minBackoff = 10ms;
        options.maxBackoff = 50ms;
        client_ = std::make_unique<StartedPrograms>(std::move(options));
        client_->Start();
        ASSERT_TRUE(AcceptClient());
    }
    void TearDown() override {
        if (client_) client_->Stop();
        ::unsetenv("VELNOR_ROOT");
    }

    bool AcceptClient() {
        pollfd incoming{listener_.Get(), POLLIN, 0};
        if (::poll(&incoming, 1, 30'000) != 1) return false;
        port_.Reset(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        return bool(port_);
    }
    void Send(std::span<const uint8_t> record) {
        ASSERT_EQ(::send(port_.Get(), record.data(), record.size(), MSG_NOSIGNAL),
                  ssize_t(record.size()));
    }
    void Send(const ExecReport& report) { Send(procguard::EncodeExec(report)); }
    // Reports an infected program started after everything sent before, and waits until it
    // is ended: the reports are judged in the order they came, so every one before it has
    // been dealt with by then.
    void SendLastAndWait() {
        Child last(memfd_.Get(), "");
        Infect(last.Report().inode);
        Send(last.Report());
        ASSERT_TRUE(testing_support::WaitUntil([&] { return last.Killed(); })) << Log();
        ASSERT_TRUE(testing_support::WaitUntil([&] { return Reported(last.Pid()); }));
    }
    void Infect(ino_t inode) {
        std::lock_guard hold(lock_);
        infected_.insert(inode);
    }
    std::vector<Judged> JudgedNow() {
        std::lock_guard hold(lock_);
        return judged_;
    }
    bool Reported(pid_t pid) {
        std::lock_guard hold(lock_);
        return std::find(reported_.begin(), reported_.end(), pid) != reported_.end();
    }
    bool LogSaidLocked(const std::string& text) const {
        for (const std::string& line : log_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    bool LogSaid(const std::string& text) {
        std::lock_guard hold(lock_);
        return LogSaidLocked(text);
    }
    std::string Log() {
        std::lock_guard hold(lock_);
        std::string all;
        for (const std::string& line : log_) all += line + "\n";
        return all;
    }

    testing_support::TempFolder root_;
    std::string program_ = root_.Join("program");
    UniqueFd memfd_;
    UniqueFd listener_;
    UniqueFd port_;
    std::unique_ptr<StartedPrograms> client_;
    std::atomic<bool> judging_{true};
    std::atomic<int> asked_{0};
    std::mutex lock_;
    std::set<ino_t> infected_;
    std::vector<Judged> judged_;
    std::vector<pid_t> reported_;
    bool endedBeforeReport_ = true;
    std::vector<std::string> log_;
    // While holding_, a judgement waits for its release.
    bool holding_ = false;
    int judging_calls_ = 0;
    std::condition_variable released_;
};

TEST_F(StartedProgramsTest, AnInfectedProgramIsEndedBeforeItsDetectionIsReported) {
    UniqueFd root(::open("/", O_PATH | O_CLOEXEC));
    struct Case {
        const char* from;
        int folder;
        std::string name;
        bool named;
        const char* quarantineLine;  // null: the file is left to the threat actions
    } cases[] = {
        {"a file with a name here", root.Get(), program_, true, nullptr},
        {"a memfd", memfd_.Get(), "", false, "no file to quarantine (a memory file)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        Child child(c.folder, c.name.c_str());
        Infect(child.Report().inode);
        Send(child.Report());
        ASSERT_TRUE(testing_support::WaitUntil([&] { return child.Killed(); })) << Log();
        ASSERT_TRUE(testing_support::WaitUntil([&] { return Reported(child.Pid()); })) << Log();
        const Judged judged = JudgedNow().back();
        EXPECT_EQ(judged.pid, child.Pid());
        EXPECT_EQ(judged.named, c.named);
        if (c.named) {
            EXPECT_EQ(judged.path, platform::FromUtf8(program_));
        } else {
            EXPECT_TRUE(judged.path.starts_with(u"/memfd:started-test"))
                << platform::ToUtf8(judged.path);
        }
        EXPECT_TRUE(LogSaid("uid 0: Threat Test.Started.Program in " +
                            platform::ToUtf8(judged.path) + ": process " +
                            std::to_string(child.Pid()) + " ended"))
            << Log();
        if (c.quarantineLine) EXPECT_TRUE(LogSaid(c.quarantineLine)) << Log();
    }
    EXPECT_TRUE(endedBeforeReport_);
    EXPECT_FALSE(LogSaid("no file to quarantine (its name")) << Log();
}

TEST_F(StartedProgramsTest, OnlyTheReportedProcessRunningTheReportedProgramIsJudged) {
    UniqueFd root(::open("/", O_PATH | O_CLOEXEC));
    Child clean(root.Get(), program_.c_str());
    Child infected(memfd_.Get(), "");
    Infect(infected.Report().inode);
    pid_t gone = 0;
    {
        Child ended(memfd_.Get(), "");
        gone = ended.Pid();
    }
    const auto with = [](ExecReport report, auto change) {
        change(report);
        return report;
    };
    struct Case {
        const char* what;
        ExecReport report;
        bool judgingOff = false;
    } cases[] = {
        {"another start: the id was reused",
         with(infected.Report(), [](ExecReport& r) { r.startTime += 1'000'000'000; })},
        {"another program by now", with(infected.Report(), [](ExecReport& r) { r.inode += 1; })},
        {"a process that has gone",
         with(infected.Report(), [&](ExecReport& r) { r.processId = uint32_t(gone); })},
        {"judging is off", infected.Report(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Whether to judge is asked as the report is read: judging comes back on after that.
        const int asked = asked_;
        judging_ = !c.judgingOff;
        Send(c.report);
        ASSERT_TRUE(testing_support::WaitUntil([&] { return asked_ > asked; }));
        judging_ = true;
    }
    Send(clean.Report());
    SendLastAndWait();
    std::vector<pid_t> pids;
    for (const Judged& judged : JudgedNow()) pids.push_back(judged.pid);
    EXPECT_EQ(pids.size(), 2u) << Log();
    EXPECT_EQ(pids.front(), clean.Pid()) << "only the clean program and the last were judged";
    EXPECT_TRUE(infected.Running());
    EXPECT_TRUE(clean.Running()) << "a clean program runs on";
}

TEST_F(StartedProgramsTest, OneUsersFloodOfReportsLeavesPlacesForAnothers) {
    // The judging thread is held on a first report while the flood comes.
    {
        std::lock_guard hold(lock_);
        holding_ = true;
    }
    Child first(memfd_.Get(), "");
    Send(first.Report());
    ASSERT_TRUE(testing_support::WaitUntil([&] {
        std::lock_guard hold(lock_);
        return judging_calls_ == 1;
    }));
    pid_t gone = 0;
    {
        Child ended(memfd_.Get(), "");
        gone = ended.Pid();
    }
    ExecReport flood = first.Report();
    flood.processId = uint32_t(gone);
    flood.userId = 65534;
    for (int i = 0; i < 1100; ++i) Send(flood);
    ASSERT_TRUE(testing_support::WaitUntil([&] {
        return LogSaid("vprocguard: too many program starts of uid 65534 wait to be judged");
    })) << Log();
    Child other(memfd_.Get(), "");
    Infect(other.Report().inode);
    ExecReport report = other.Report();
    report.userId = 1000;
    Send(report);
    {
        std::lock_guard hold(lock_);
        holding_ = false;
    }
    released_.notify_all();
    EXPECT_TRUE(testing_support::WaitUntil([&] { return other.Killed(); })) << Log();
}

TEST_F(StartedProgramsTest, MalformedRecordsAreDroppedLossesLoggedAndTheClientComesBack) {
    const uint8_t garbage[] = {1, 0, 0, 0, 9, 9};
    Send(garbage);
    Send(procguard::EncodeLost({3, 2}));
    SendLastAndWait();
    EXPECT_TRUE(LogSaid("vprocguard: a malformed report was dropped")) << Log();
    EXPECT_TRUE(LogSaid(
        "vprocguard: 3 program start(s) went unjudged: the kernel's report buffer was full"))
        << Log();
    EXPECT_TRUE(
        LogSaid("vprocguard: 2 program start(s) went unjudged: the service was not reading"))
        << Log();

    // The guard goes and comes back: the client connects again and is served as before.
    port_.Reset();
    ASSERT_TRUE(AcceptClient()) << Log();
    SendLastAndWait();
    EXPECT_TRUE(LogSaid("vprocguard: program starts are no longer judged")) << Log();
}

}  // namespace
