#include "platform/testing/spawn.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/private_network.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wait_until.h"

namespace testing_support {
namespace {

TEST(Spawn, EnvironmentFolderAndStreams) {
    TempFolder folder;
    ::setenv("VELNOR_SPAWN_KEPT", "kept", 1);
    ::setenv("VELNOR_SPAWN_GONE", "gone", 1);
    ::setenv("VELNOR_SPAWN_REPLACED", "old", 1);
    SpawnOptions options;
    options.environment = {{"VELNOR_SPAWN_REPLACED", "new"}, {"VELNOR_SPAWN_ADDED", "a b"}};
    options.unset = {"VELNOR_SPAWN_GONE"};
    options.workingFolder = folder.Path();
    const RunResult outcome = RunToEnd({"sh", "-c",
                                 "echo \"$VELNOR_SPAWN_KEPT|${VELNOR_SPAWN_GONE-unset}|"
                                 "$VELNOR_SPAWN_REPLACED|$VELNOR_SPAWN_ADDED|$(pwd)\"; "
                                 "cat; echo to-errors >&2; exit 3"},
                                options, "from input\n");
    ::unsetenv("VELNOR_SPAWN_KEPT");
    ::unsetenv("VELNOR_SPAWN_GONE");
    ::unsetenv("VELNOR_SPAWN_REPLACED");
    EXPECT_EQ(outcome.status, 3);
    EXPECT_EQ(outcome.output, "kept|unset|new|a b|" + folder.Path() + "\nfrom input\nto-errors\n");

    // Output to files: appended unless truncated, errors apart when named.
    const std::string out = folder.WriteFile("out", "before\n"), errors = folder.Join("errors");
    SpawnOptions files;
    files.output = out;
    files.errors = errors;
    files.input = "/dev/null";
    Process appended = Spawn({"/bin/sh", "-c", "cat; echo out; echo err >&2"}, files);
    EXPECT_EQ(appended.Error(), "");
    EXPECT_EQ(appended.Wait(), 0);
    EXPECT_EQ(ReadWholeFile(out), "before\nout\n");
    EXPECT_EQ(ReadWholeFile(errors), "err\n");
    files.truncateOutput = true;
    files.errors.clear();
    EXPECT_EQ(Spawn({"/bin/sh", "-c", "echo out; echo err >&2"}, files).Wait(), 0);
    EXPECT_EQ(ReadWholeFile(out), "out\nerr\n");
}

TEST(Spawn, FailuresBeforeTheProgramRunsAreReported) {
    TempFolder folder;
    Process missing = Spawn({folder.Join("missing")});
    EXPECT_NE(missing.Error().find("executing " + folder.Join("missing")), std::string::npos)
        << missing.Error();
    EXPECT_EQ(missing.Wait(), 127);
    SpawnOptions options;
    options.workingFolder = folder.Join("no-such-folder");
    Process nowhere = Spawn({"/bin/true"}, options);
    EXPECT_NE(nowhere.Error().find("changing folder"), std::string::npos) << nowhere.Error();
    EXPECT_EQ(nowhere.Wait(), 127);
    EXPECT_EQ(RunToEnd({"/bin/sh", "-c", "kill -TERM $$"}).status, 128 + SIGTERM);
    // Input for a program that ends without reading it is dropped, without a SIGPIPE here.
    EXPECT_EQ(RunToEnd({"/bin/true"}, {}, std::string(1 << 20, 'x')).status, 0);
    Process closed = Spawn({"/bin/true"}, SpawnOptions{.inputPipe = true});
    EXPECT_EQ(closed.Wait(), 0);
    EXPECT_FALSE(closed.WriteInput("late"));
}

TEST(Spawn, WaitIsBoundedAndStopEnds) {
    Process sleeper = Spawn({"/bin/sleep", "1000"});
    ASSERT_GT(sleeper.Pid(), 0);
    EXPECT_EQ(sleeper.Wait(std::chrono::milliseconds(50)), -1);
    EXPECT_EQ(sleeper.Stop(), 128 + SIGTERM);
    EXPECT_EQ(sleeper.Pid(), -1);
    pid_t left;
    {
        Process dropped = Spawn({"/bin/sleep", "1000"});
        left = dropped.Pid();
    }
    EXPECT_NE(::kill(left, 0), 0) << "the child outlived its Process";
    Process released = Spawn({"/bin/sleep", "1000"});
    const pid_t pid = released.Release();
    EXPECT_EQ(::kill(pid, 0), 0);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(Spawn, UserGroupsAndNetworkNamespace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user and enter a namespace";
    SpawnOptions options;
    options.uid = 65534;
    options.gid = 65534;
    EXPECT_EQ(RunToEnd({"/bin/sh", "-c", "echo $(id -u) $(id -g) $(id -G)"}, options).output,
              "65534 65534 65534\n");

    PrivateNetwork network;
    ASSERT_TRUE(network.Made()) << network.Error();
    SpawnOptions inside;
    inside.network = &network;
    Process child = Spawn({"/bin/sleep", "1000"}, inside);
    ASSERT_EQ(child.Error(), "");
    ASSERT_TRUE(WaitUntil([&] { return network.Processes().size() == 1; }));
    EXPECT_EQ(network.Processes().front(), child.Pid());
    EXPECT_EQ(child.Stop(), 128 + SIGTERM);
}

// The reason for it all: a child started while another thread holds the heap's locks, over
// and over, must still reach its program.
TEST(Spawn, StartsWhileOtherThreadsAllocate) {
    std::atomic<bool> done{false};
    std::thread churn([&] {
        while (!done) {
            std::string text(1000, 'x');
            text += std::to_string(text.size());
            std::vector<std::string> grown;
            for (int i = 0; i < 64; ++i) grown.push_back(text);
        }
    });
    SpawnOptions options;
    options.environment = {{"VELNOR_SPAWN_CHILD", "1"}};
    for (int i = 0; i < 100; ++i) {
        const RunResult outcome = RunToEnd({"/bin/sh", "-c", "echo $VELNOR_SPAWN_CHILD"}, options);
        ASSERT_EQ(outcome.output, "1\n") << i;
        ASSERT_EQ(outcome.status, 0) << i;
    }
    done = true;
    churn.join();
}

TEST(ForkSingleThreaded, RefusedWhileAnotherThreadRuns) {
    std::atomic<bool> done{false};
    std::thread other([&] {
        while (!done) std::this_thread::yield();
    });
    errno = 0;
    EXPECT_EQ(ForkSingleThreaded(), -1);
    EXPECT_EQ(errno, EDEADLK);
    done = true;
    other.join();
    const pid_t child = ForkSingleThreaded();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(7);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(OrphanReaper, EndsWhatAChildLeftRunningAndKeepsTheTestsOwnChildren) {
    SpawnOptions quiet;
    quiet.output = "/dev/null";
    Process own = Spawn({"sleep", "300"}, quiet);
    ASSERT_GT(own.Pid(), 0);
    OrphanReaper orphans;
    // A launcher that leaves a program running, which leaves another in turn.
    const RunResult launcher = RunToEnd(
        {"sh", "-c", "sh -c 'sleep 300 & sleep 300' </dev/null >/dev/null 2>&1 & echo $!"});
    ASSERT_EQ(launcher.status, 0) << launcher.output;
    const pid_t left = std::stoi(launcher.output);
    EXPECT_EQ(::kill(left, 0), 0) << "the program left behind runs";
    orphans.End();
    EXPECT_EQ(::kill(left, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    // Nor what that one left: the test's own child is the only child this process has.
    std::vector<pid_t> children;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::istringstream list(ReadWholeFile(task.path() / "children"));
        for (pid_t child; list >> child;) children.push_back(child);
    }
    EXPECT_EQ(children, std::vector<pid_t>{own.Pid()});
    EXPECT_EQ(own.Wait(std::chrono::milliseconds(0)), -1) << "the test's own child was ended";
    EXPECT_EQ(own.Stop(SIGKILL), 128 + SIGKILL);
}

}  // namespace
}  // namespace testing_support
