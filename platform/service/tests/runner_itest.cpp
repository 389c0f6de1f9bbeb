// The runner stops the daemons its program started under runners of their own before the
// program, as systemd stops the daemons' units before the service's.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/testing/spawn.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wait_until.h"

namespace {

const std::string kRunner = VELNOR_RUNNER_PROGRAM;

using testing_support::ReadWholeFile;

bool Eventually(const std::function<bool()>& condition) {
    return testing_support::WaitUntil(condition, std::chrono::seconds(60), std::chrono::milliseconds(20));
}

TEST(RunnerTest, ProgramGetsTheRunnerVariableAndAMissingOneEnds127) {
    testing_support::SpawnOptions options;
    options.environment = {{"VELNOR_SERVICE_RUNNER", "stale"}};
    const testing_support::RunResult marked =
        testing_support::RunToEnd({kRunner, "/bin/sh", "-c", "echo \"$VELNOR_SERVICE_RUNNER\"; exit 4"}, options);
    EXPECT_EQ(marked.status, 4);
    EXPECT_EQ(marked.output, "1\n");
    const testing_support::RunResult missing = testing_support::RunToEnd({kRunner, "/nonexistent/program"});
    EXPECT_EQ(missing.status, 127);
    EXPECT_EQ(missing.output, "/nonexistent/program: No such file or directory\n");
}

TEST(RunnerTest, StopsTheProgramsDaemonsBeforeTheProgram) {
    testing_support::TempFolder folder;
    const std::string dir = folder.Path();
    // A stand-in service (a shell) that starts a stand-in daemon under the runner; each
    // notes in "order" when its stop signal reaches it.
    const std::string daemon =
        "trap 'echo daemon >> \"$0/order\"; exit 0' TERM; echo $$ > \"$0/daemon.pid\"; "
        "while :; do sleep 0.1; done";
    const std::string program =
        "trap 'echo program >> \"$0/order\"; exit 0' TERM; \"$1\" /bin/sh -c \"$2\" \"$0\" & "
        "while :; do sleep 0.1; done";
    const pid_t runner =
        testing_support::Spawn({kRunner, "/bin/sh", "-c", program, dir, kRunner, daemon}).Release();
    ASSERT_GT(runner, 0);
    ASSERT_TRUE(Eventually([&] { return !ReadWholeFile(dir + "/daemon.pid").empty(); }));
    const pid_t daemonPid = std::stoi(ReadWholeFile(dir + "/daemon.pid"));

    kill(runner, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(runner, &status, 0), runner);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadWholeFile(dir + "/order"), "daemon\nprogram\n");
    // The daemon and its runner are gone (the program's shell has no one left to wait for).
    EXPECT_TRUE(Eventually([&] { return kill(daemonPid, 0) != 0; }));
}

}  // namespace
