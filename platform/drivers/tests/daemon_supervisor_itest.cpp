// The supervisor against stand-in daemons (shell programs) under the real runner.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/driver_daemon.h"
#include "platform/testing/log_recorder.h"
#include "platform/testing/temp_folder.h"

namespace {

using namespace platform::drivers;
using namespace std::chrono_literals;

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
                VELNOR_RUNNER_PROGRAM};
    }
    testing_support::TempFolder root_;
    testing_support::LogRecorder log_;
};

TEST_F(SupervisorTest, RunsUntilStopped) {
    std::atomic<int> calls{0};
    DaemonSupervisor supervisor(Daemon("echo $$ > \"$1\"; exec sleep 1000"), [&](int) { ++calls; });
    EXPECT_FALSE(supervisor.IsRunning());
    ASSERT_EQ(supervisor.Start(), 0);
    ASSERT_TRUE(supervisor.WaitReady(30s));
    EXPECT_TRUE(supervisor.IsRunning());
    EXPECT_EQ(supervisor.ExitStatus(), -1);
    supervisor.Stop();
    EXPECT_FALSE(supervisor.IsRunning());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(log_.Saw("vtest stopped (exit status 0)"));
}

// The running state follows the readiness file as it stands at each call: removed,
// rewritten in place or replaced, it is read again.
TEST_F(SupervisorTest, RunningFollowsTheReadinessFile) {
    DaemonSupervisor supervisor(Daemon("echo $$ > \"$1\"; exec sleep 1000"));
    ASSERT_EQ(supervisor.Start(), 0);
    ASSERT_TRUE(supervisor.WaitReady(30s));
    const std::string path = ReadyPath("vtest");
    std::string daemonPid;
    std::ifstream(path) >> daemonPid;
    const auto write = [&](const std::string& text) { std::ofstream(path) << text << "\n"; };
    EXPECT_TRUE(supervisor.IsRunning());
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_FALSE(supervisor.IsRunning());
    write(daemonPid);
    EXPECT_TRUE(supervisor.IsRunning());
    write("2147483647");  // in place, naming no process
    EXPECT_FALSE(supervisor.IsRunning());
    write(daemonPid);
    EXPECT_TRUE(supervisor.IsRunning());
    const std::string partial = path + ".new";
    std::ofstream(partial) << "2147483646\n";
    ASSERT_EQ(::rename(partial.c_str(), path.c_str()), 0);
    EXPECT_FALSE(supervisor.IsRunning());
    supervisor.Stop();
    EXPECT_FALSE(supervisor.IsRunning());
}

TEST_F(SupervisorTest, UnavailableDaemonIsLoggedAndReported) {
    struct Case {
        const char* script;
        int status;
        const char* line;
    };
    for (const Case& c : {Case{"exit 3", 3, "vtest is not available (exit status 3)"},
                          Case{"echo $$ > \"$1\"; exit 1", 1, "vtest is not available (exit status 1)"}}) {
        std::atomic<int> reported{-1};
        DaemonSupervisor supervisor(Daemon(c.script), [&](int status) { reported = status; });
        ASSERT_EQ(supervisor.Start(), 0);
        // Ending before or after its readiness, it is not taken as running once ended.
        while (supervisor.ExitStatus() == -1) std::this_thread::sleep_for(5ms);
        EXPECT_FALSE(supervisor.WaitReady(1ms));
        EXPECT_FALSE(supervisor.IsRunning());
        EXPECT_TRUE(WIFEXITED(supervisor.ExitStatus()));
        EXPECT_EQ(WEXITSTATUS(supervisor.ExitStatus()), c.status);
        EXPECT_EQ(reported, supervisor.ExitStatus());
        EXPECT_TRUE(log_.Saw(c.line)) << c.line;
    }
}

// A readiness wait ends when the daemon ends or a stop begins, not at its deadline: a
// daemon that is gone is not waited for.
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

TEST_F(SupervisorTest, MissingProgramIsUnavailable) {
    DaemonDescription daemon{"vtest", "Test daemon", root_.Join("no-such-daemon"), {}, VELNOR_RUNNER_PROGRAM};
    DaemonSupervisor supervisor(daemon);
    ASSERT_EQ(supervisor.Start(), 0);  // the runner starts; the program does not
    EXPECT_FALSE(supervisor.WaitReady(30s));
    EXPECT_EQ(WEXITSTATUS(supervisor.ExitStatus()), 127);
    EXPECT_TRUE(log_.Saw("vtest is not available (exit status 127)"));
}

}  // namespace
