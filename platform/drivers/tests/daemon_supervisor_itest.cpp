// The supervisor against stand-in daemons (shell programs) under the real runner.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/driver_daemon.h"
#include "platform/testing/log_recorder.h"
#include "platform/testing/spawn.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wait_until.h"

namespace {

using namespace platform::drivers;
using namespace std::chrono_literals;
using platform::service::RestartBackoff;

// A short back-off, so that restarts come within a test's patience.
RestartBackoff Quick() { return RestartBackoff(50ms, 400ms, 60s); }

// What the watcher heard, in order.
class Heard {
public:
    DaemonSupervisor::Watcher Watcher() {
        return [this](bool running) {
            std::lock_guard hold(lock_);
            states_.push_back(running);
            changed_.notify_all();
        };
    }
    std::vector<bool> States() const {
        std::lock_guard hold(lock_);
        return states_;
    }
    // Waits until `count` reports came.
    bool AtLeast(size_t count, std::chrono::milliseconds limit = 30s) {
        std::unique_lock hold(lock_);
        return changed_.wait_for(hold, limit, [&] { return states_.size() >= count; });
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<bool> states_;
};

class SupervisorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VELNOR_ROOT", root_.Path().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("VELNOR_ROOT");
    }
    // A stand-in daemon: runs the shell text with the readiness path as $1.
    DaemonDescription Daemon(const std::string& script) {
        return {"vtest", "Test daemon", "/bin/sh", {"-c", script, "vtest", ReadyPath("vtest")},
                VELNOR_RUNNER_PROGRAM, {}};
    }
    pid_t DaemonPid() const {
        pid_t pid = 0;
        std::ifstream(ReadyPath("vtest")) >> pid;
        return pid;
    }
    // The parent of a process (the daemon's runner), or 0.
    static pid_t ParentOf(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream rest(text.substr(text.rfind(')') + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        return parent;
    }
    std::vector<std::string> Lines(const std::string& path) const {
        std::vector<std::string> lines;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    testing_support::TempFolder root_;
    testing_support::LogRecorder log_;
};

TEST_F(SupervisorTest, RunsUntilStopped) {
    Heard heard;
    DaemonSupervisor supervisor(Daemon("echo $$ > \"$1\"; exec sleep 1000"), heard.Watcher());
    EXPECT_FALSE(supervisor.IsRunning());
    ASSERT_EQ(supervisor.Start(), 0);
    ASSERT_TRUE(supervisor.WaitReady(30s));
    EXPECT_TRUE(supervisor.IsRunning());
    EXPECT_EQ(supervisor.ExitStatus(), -1);
    supervisor.Stop();
    EXPECT_FALSE(supervisor.IsRunning());
    EXPECT_TRUE(supervisor.HasEnded());
    EXPECT_EQ(heard.States(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(log_.Saw("vtest stopped (exit status 0)"));
    EXPECT_FALSE(log_.Saw("vtest is started again"));
}

// The running state follows the readiness file as the folder's events tell of it:
// removed, rewritten in place or replaced, the file is read again, and the watcher hears
// each change; a call asks nothing of the file or the process itself.
TEST_F(SupervisorTest, RunningFollowsTheReadinessFile) {
    Heard heard;
    DaemonSupervisor supervisor(Daemon("echo $$ > \"$1\"; exec sleep 1000"), heard.Watcher());
    ASSERT_EQ(supervisor.Start(), 0);
    ASSERT_TRUE(supervisor.WaitReady(30s));
    const std::string path = ReadyPath("vtest");
    std::string daemonPid;
    std::ifstream(path) >> daemonPid;
    const auto write = [&](const std::string& text) { std::ofstream(path) << text << "\n"; };
    const auto becomes = [&](bool running) {
        return testing_support::WaitUntil([&] { return supervisor.IsRunning() == running; },
                                          30s, 1ms);
    };
    EXPECT_TRUE(supervisor.IsRunning());
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_TRUE(becomes(false));
    write(daemonPid);
    EXPECT_TRUE(becomes(true));
    write("2147483647");  // in place, naming no process
    EXPECT_TRUE(becomes(false));
    write(daemonPid);
    EXPECT_TRUE(becomes(true));
    const std::string partial = path + ".new";
    std::ofstream(partial) << "2147483646\n";
    ASSERT_EQ(::rename(partial.c_str(), path.c_str()), 0);
    EXPECT_TRUE(becomes(false));
    EXPECT_EQ(heard.States(), (std::vector<bool>{true, false, true, false, true, false}));
    supervisor.Stop();
    EXPECT_FALSE(supervisor.IsRunning());
}

// A daemon that ended without its kernel facility, or cleanly (it was asked to stop, and is
// said to be stopped), has ended for good; one that failed is started again, however often
// it fails.
TEST_F(SupervisorTest, OnlyAFailedDaemonIsStartedAgain) {
    struct Case {
        const char* script;
        int status;
        const char* line;
        bool again;
    };
    for (const Case& c :
         {Case{"exit 3", 3, "vtest is not available (exit status 3)", false},
          Case{"echo $$ > \"$1\"; exit 0", 0, "vtest stopped (exit status 0)", false},
          Case{"echo $$ > \"$1\"; exit 1", 1, "vtest is not available (exit status 1)", true}}) {
        SCOPED_TRACE(c.script);
        log_.Clear();
        DaemonSupervisor supervisor(Daemon(c.script), {}, Quick());
        ASSERT_EQ(supervisor.Start(), 0);
        ASSERT_TRUE(testing_support::WaitUntil([&] { return supervisor.ExitStatus() != -1; }, 30s, 5ms));
        EXPECT_TRUE(WIFEXITED(supervisor.ExitStatus()));
        EXPECT_EQ(WEXITSTATUS(supervisor.ExitStatus()), c.status);
        EXPECT_TRUE(testing_support::WaitUntil([&] { return log_.Saw(c.line); }, 30s, 5ms));
        if (c.again) {
            EXPECT_TRUE(testing_support::WaitUntil(
                [&] { return log_.Count("vtest is started again") >= 3; }, 30s, 5ms));
            EXPECT_FALSE(supervisor.HasEnded());
        } else {
            EXPECT_TRUE(testing_support::WaitUntil([&] { return supervisor.HasEnded(); }, 30s, 5ms));
            EXPECT_FALSE(supervisor.WaitReady(1ms));
            EXPECT_FALSE(log_.Saw("vtest is started again"));
        }
        supervisor.Stop();
        EXPECT_TRUE(supervisor.HasEnded());
        EXPECT_FALSE(supervisor.IsRunning());
    }
}

// A killed daemon, or one stopped by a process other than its supervisor: the watcher hears
// of its end, what it left is taken away, and it is running again (a new process) after the
// pause; a stop then takes nothing away, since the daemon ended cleanly.
TEST_F(SupervisorTest, AKilledDaemonIsCleanedUpAfterAndStartedAgain) {
    struct Case {
        const char* how;
        int status;  // the runner's, as the supervisor hears it
    };
    for (const Case& c : {Case{"SIGKILL to the daemon", 128 + SIGKILL},
                          Case{"another process's SIGTERM to the daemon's runner", 128 + SIGTERM}}) {
        SCOPED_TRACE(c.how);
        log_.Clear();
        const std::string cleanUps = root_.Join(std::string("clean-ups-") + std::to_string(c.status));
        DaemonDescription daemon = Daemon("echo $$ > \"$1\"; exec sleep 1000");
        daemon.cleanUp = {"/bin/sh", "-c", "echo done >> '" + cleanUps + "'"};
        Heard heard;
        DaemonSupervisor supervisor(daemon, heard.Watcher(), Quick());
        ASSERT_EQ(supervisor.Start(), 0);
        ASSERT_TRUE(heard.AtLeast(1));
        const pid_t first = DaemonPid();
        ASSERT_GT(first, 0);
        if (c.status == 128 + SIGKILL) {
            ASSERT_EQ(::kill(first, SIGKILL), 0);
        } else {
            ASSERT_EQ(testing_support::RunToEnd({"kill", "-TERM", std::to_string(ParentOf(first))}).status, 0);
        }
        ASSERT_TRUE(heard.AtLeast(3));
        EXPECT_EQ(heard.States(), (std::vector<bool>{true, false, true}));
        EXPECT_TRUE(supervisor.IsRunning());
        EXPECT_NE(DaemonPid(), first);
        EXPECT_EQ(WEXITSTATUS(supervisor.ExitStatus()), c.status);
        EXPECT_TRUE(log_.Saw("vtest is not available (exit status " + std::to_string(c.status) + ")"));
        EXPECT_TRUE(log_.Saw("vtest is started again"));
        EXPECT_EQ(Lines(cleanUps), std::vector<std::string>{"done"});
        supervisor.Stop();
        EXPECT_EQ(Lines(cleanUps), std::vector<std::string>{"done"});
        EXPECT_FALSE(supervisor.IsRunning());
    }
}

// A daemon that an earlier run left running (its readiness file names a live process of
// the daemon's program) is ended before the supervisor starts another.
TEST_F(SupervisorTest, ADaemonAnEarlierRunLeftIsEndedFirst) {
    ASSERT_EQ(EnsureDriverFolder(), 0);
    const DaemonDescription daemon = Daemon("echo $$ > \"$1\"; exec sleep 1000");
    testing_support::Process left = testing_support::Spawn({"/bin/sh", "-c", "while :; do sleep 0.1; done"});
    const pid_t leftPid = left.Pid();
    ASSERT_GT(leftPid, 0);
    std::ofstream(ReadyPath("vtest")) << leftPid << "\n";
    DaemonSupervisor supervisor(daemon, {}, Quick());
    ASSERT_EQ(supervisor.Start(), 0);
    EXPECT_EQ(left.Wait(std::chrono::seconds(30)), 128 + SIGTERM);
    EXPECT_TRUE(log_.Saw("vtest left running by an earlier run (process " + std::to_string(leftPid) +
                         ") is ended"));
    ASSERT_TRUE(supervisor.WaitReady(30s));
    EXPECT_NE(DaemonPid(), leftPid);
    supervisor.Stop();
}

// A daemon that keeps failing is started again after pauses that grow to the longest and
// no further.
TEST_F(SupervisorTest, RestartsOfAFailingDaemonBackOff) {
    const std::string starts = root_.Join("starts");
    DaemonSupervisor supervisor(Daemon("date +%s%N >> '" + starts + "'; exit 1"), {}, Quick());
    ASSERT_EQ(supervisor.Start(), 0);
    ASSERT_TRUE(testing_support::WaitUntil([&] { return Lines(starts).size() >= 6; }, 60s, 10ms));
    supervisor.Stop();
    const std::vector<std::string> lines = Lines(starts);
    // Each pause at least as long as the back-off says: 50, 100, 200, 400, 400 ms.
    const long long pauses[] = {50, 100, 200, 400, 400};
    for (size_t i = 0; i + 1 < 6; ++i) {
        const long long gap = (std::stoll(lines[i + 1]) - std::stoll(lines[i])) / 1000000;
        EXPECT_GE(gap, pauses[i]) << "pause " << i;
    }
}

// A readiness wait ends when the daemon ends for good or a stop begins, not at its
// deadline: a daemon that is gone is not waited for.
TEST_F(SupervisorTest, AnEndOrAStopEndsTheReadinessWait) {
    struct Case {
        const char* script;
        bool stop;  // stopped while the wait runs
    };
    for (const Case& c : {Case{"exit 3", false}, Case{"exec sleep 1000", true}}) {
        DaemonSupervisor supervisor(Daemon(c.script));
        ASSERT_EQ(supervisor.Start(), 0);
        const auto start = std::chrono::steady_clock::now();
        std::atomic<bool> ready{true};
        std::thread waiter([&] { ready = supervisor.WaitReady(120s); });
        if (c.stop) supervisor.Stop();
        waiter.join();
        EXPECT_FALSE(ready) << c.script;
        // Far below the deadline: the wait heard of the end instead of running out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << c.script;
        EXPECT_TRUE(supervisor.HasEnded()) << c.script;
        supervisor.Stop();
    }
}

// A program that cannot be run is a failure like any other: tried again until stopped.
TEST_F(SupervisorTest, AMissingProgramIsTriedAgainUntilStopped) {
    DaemonDescription daemon{"vtest", "Test daemon", root_.Join("no-such-daemon"), {}, VELNOR_RUNNER_PROGRAM, {}};
    DaemonSupervisor supervisor(daemon, {}, Quick());
    ASSERT_EQ(supervisor.Start(), 0);  // the runner starts; the program does not
    EXPECT_TRUE(testing_support::WaitUntil(
        [&] { return log_.Count("vtest is not available (exit status 127)") >= 2; }, 30s, 5ms));
    EXPECT_FALSE(supervisor.IsRunning());
    EXPECT_FALSE(supervisor.HasEnded());
    supervisor.Stop();
    EXPECT_TRUE(supervisor.HasEnded());
}

}  // namespace
