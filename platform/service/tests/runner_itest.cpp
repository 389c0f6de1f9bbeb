// The runner stops the daemons its program started under runners of their own before the
// program, as systemd stops the daemons' units before the service's; it leaves none behind
// when the program ends otherwise, restarts a failed program when asked, passes reloads on,
// takes only its parent's stop for a clean one, ends its program with its supervisor and
// keeps its log bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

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
    // The variable names the runner: the program's parent.
    const testing_support::RunResult marked = testing_support::RunToEnd(
        {kRunner, "/bin/sh", "-c", "[ \"$VELNOR_SERVICE_RUNNER\" = \"$PPID\" ] && echo runner; exit 4"},
        options);
    EXPECT_EQ(marked.status, 4);
    EXPECT_EQ(marked.output, "runner\n");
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

// A stand-in service (a shell) that notes each start's pid in "starts", starts a stand-in
// daemon under the runner (its pid in "daemon.pid"), and notes a SIGHUP in "reloads".
const std::string kDaemonScript = "echo $$ > \"$0/daemon.pid\"; while :; do sleep 0.1; done";
const std::string kProgramScript =
    "trap 'echo reload >> \"$0/reloads\"' HUP; echo $$ >> \"$0/starts\"; "
    "\"$1\" /bin/sh -c \"$2\" \"$0\" & while :; do sleep 0.1; done";

std::vector<pid_t> Pids(const std::string& file) {
    std::vector<pid_t> pids;
    std::istringstream lines(ReadWholeFile(file));
    for (pid_t pid; lines >> pid;) pids.push_back(pid);
    return pids;
}

bool Gone(pid_t pid) { return kill(pid, 0) != 0; }

// kill -9 of the program: the daemon it left is stopped; with --restart the program comes
// back (and its new daemon with it), without it the runner ends with the program's signal.
TEST(RunnerTest, AKilledProgramLeavesNoDaemonAndIsRestartedWhenAsked) {
    for (const bool restart : {true, false}) {
        SCOPED_TRACE(restart ? "--restart" : "no restart");
        testing_support::TempFolder folder;
        const std::string dir = folder.Path();
        std::vector<std::string> command{kRunner};
        if (restart) command.push_back("--restart");
        command.insert(command.end(), {"/bin/sh", "-c", kProgramScript, dir, kRunner, kDaemonScript});
        testing_support::Process runner = testing_support::Spawn(command);
        ASSERT_GT(runner.Pid(), 0);
        ASSERT_TRUE(Eventually([&] { return !ReadWholeFile(dir + "/daemon.pid").empty(); }));
        const pid_t firstDaemon = std::stoi(ReadWholeFile(dir + "/daemon.pid"));
        const pid_t firstProgram = Pids(dir + "/starts").at(0);

        ASSERT_EQ(kill(firstProgram, SIGKILL), 0);
        EXPECT_TRUE(Eventually([&] { return Gone(firstDaemon); }));
        if (restart) {
            ASSERT_TRUE(Eventually([&] { return Pids(dir + "/starts").size() == 2; }));
            ASSERT_TRUE(Eventually([&] {
                const std::string text = ReadWholeFile(dir + "/daemon.pid");
                return !text.empty() && std::stoi(text) != firstDaemon;
            }));
            const pid_t secondDaemon = std::stoi(ReadWholeFile(dir + "/daemon.pid"));
            kill(runner.Pid(), SIGTERM);
            EXPECT_EQ(runner.Wait(std::chrono::seconds(60)), 0);
            EXPECT_TRUE(Eventually([&] { return Gone(secondDaemon); }));
        } else {
            EXPECT_EQ(runner.Wait(std::chrono::seconds(60)), 128 + SIGKILL);
        }
    }
}

TEST(RunnerTest, PassesAReloadOnAndTheStopEndsARestartingRunnerCleanly) {
    testing_support::TempFolder folder;
    const std::string dir = folder.Path();
    testing_support::Process runner = testing_support::Spawn(
        {kRunner, "--restart", "/bin/sh", "-c", kProgramScript, dir, kRunner, kDaemonScript});
    ASSERT_TRUE(Eventually([&] { return !ReadWholeFile(dir + "/daemon.pid").empty(); }));
    kill(runner.Pid(), SIGHUP);
    ASSERT_TRUE(Eventually([&] { return ReadWholeFile(dir + "/reloads") == "reload\n"; }));
    kill(runner.Pid(), SIGTERM);
    EXPECT_EQ(runner.Wait(std::chrono::seconds(60)), 0);
    EXPECT_EQ(Pids(dir + "/starts").size(), 1u);
}

// Under a supervisor, a stop only the supervisor asks for is a clean one: the same signal
// from another process stops the program too, but the runner ends as failed (128 + the
// signal), so that the supervisor starts it again.
TEST(RunnerTest, OnlyTheSupervisorsStopIsACleanOne) {
    for (const bool fromParent : {true, false}) {
        SCOPED_TRACE(fromParent ? "the supervisor's stop" : "another process's stop");
        testing_support::TempFolder folder;
        const std::string dir = folder.Path();
        testing_support::Process runner = testing_support::Spawn(
            {kRunner, "--supervisor", std::to_string(getpid()), "/bin/sh", "-c",
             "trap 'echo stopped > \"$0/stopped\"; exit 0' TERM; touch \"$0/up\"; "
             "while :; do sleep 0.1; done",
             dir});
        ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir + "/up"); }));
        if (fromParent) {
            ASSERT_EQ(kill(runner.Pid(), SIGTERM), 0);
        } else {
            ASSERT_EQ(testing_support::RunToEnd({"kill", "-TERM", std::to_string(runner.Pid())}).status, 0);
        }
        EXPECT_EQ(runner.Wait(std::chrono::seconds(60)), fromParent ? 0 : 128 + SIGTERM);
        EXPECT_EQ(ReadWholeFile(dir + "/stopped"), "stopped\n");
    }
}

// With --supervisor, the end of the supervisor (the runner's parent, killed outright) stops
// the program; a runner whose supervisor is gone starts nothing.
TEST(RunnerTest, TheSupervisorsEndStopsTheProgram) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the runner left behind is ours to reap
    testing_support::TempFolder folder;
    const std::string dir = folder.Path();
    const std::string program =
        "trap 'echo stopped > \"$0/stopped\"; exit 0' TERM; echo $PPID > \"$0/runner\"; "
        "while :; do sleep 0.1; done";
    testing_support::Process supervisor = testing_support::Spawn(
        {"/bin/sh", "-c", "\"$0\" --supervisor $$ /bin/sh -c \"$1\" \"$2\" & wait", kRunner, program, dir});
    ASSERT_TRUE(Eventually([&] { return !ReadWholeFile(dir + "/runner").empty(); }));
    const pid_t runner = std::stoi(ReadWholeFile(dir + "/runner"));
    const pid_t ended = supervisor.Pid();
    ASSERT_EQ(kill(ended, SIGKILL), 0);
    supervisor.Wait(std::chrono::seconds(60));
    int status = 0;
    ASSERT_TRUE(Eventually([&] { return waitpid(runner, &status, WNOHANG) == runner; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadWholeFile(dir + "/stopped"), "stopped\n");

    // A supervisor that has ended before the runner starts (a process that is not its parent).
    const testing_support::RunResult late = testing_support::RunToEnd(
        {kRunner, "--supervisor", std::to_string(ended), "/bin/sh", "-c",
         "touch \"$0/late\"", dir});
    EXPECT_EQ(late.status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir + "/late"));
}

// The program's output goes to the log, each line led by its time, and the log moves aside
// once it passes 8 MiB.
TEST(RunnerTest, LogsToItsFileWithTimesAndRotatesIt) {
    testing_support::TempFolder folder;
    const std::string log = folder.Path() + "/service.log";
    const testing_support::RunResult run = testing_support::RunToEnd(
        {kRunner, "--log", log, "/bin/sh", "-c",
         "echo first; head -c 9000000 /dev/zero | tr '\\0' x; echo; echo last >&2; exit 3"});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.output, "");
    const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d )");
    constexpr size_t kStamp = 30;
    const std::string rotated = ReadWholeFile(log + ".1");
    EXPECT_TRUE(std::regex_match(rotated.substr(0, kStamp), stamp)) << rotated.substr(0, 40);
    EXPECT_EQ(rotated.substr(kStamp, 6), "first\n");
    EXPECT_LE(rotated.size(), 8u << 20);
    const std::string current = ReadWholeFile(log);
    const size_t last = current.rfind("last\n");
    ASSERT_NE(last, std::string::npos);
    ASSERT_GE(last, kStamp);
    EXPECT_TRUE(std::regex_match(current.substr(last - kStamp, kStamp), stamp));
    // Three lines, three times: none inside the long line, however it was read.
    EXPECT_EQ(rotated.size() + current.size(), 6 + 9000000 + 1 + 5 + 3 * kStamp);
    struct stat info {};
    ASSERT_EQ(stat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);

    // The runner's own line starts a line of its own after one the program left unfinished.
    const std::string marker = folder.Path() + "/ran";
    const testing_support::RunResult again = testing_support::RunToEnd(
        {kRunner, "--restart", "--log", log, "/bin/sh", "-c",
         "[ -e \"$0\" ] && exit 0; touch \"$0\"; printf unfinished; exit 3", marker});
    EXPECT_EQ(again.status, 0);
    std::istringstream lines(ReadWholeFile(log).substr(current.size()));
    std::vector<std::string> said;
    for (std::string line; std::getline(lines, line);) {
        ASSERT_GE(line.size(), kStamp);
        EXPECT_TRUE(std::regex_match(line.substr(0, kStamp), stamp)) << line;
        said.push_back(line.substr(kStamp));
    }
    EXPECT_EQ(said, (std::vector<std::string>{
                        "unfinished", "velnor-service-runner: /bin/sh ended (exit status 3); starting it again in 1 s"}));
}

// The pid file names the runner while it runs and goes with it; another runner given the
// same file while it is held starts nothing. (A killed runner's file is told by the next
// start: the installer's tests.)
TEST(RunnerTest, APidFileNamesItsRunnerAndIsHeldByItAlone) {
    testing_support::TempFolder folder;
    const std::string pidFile = folder.Path() + "/runner.pid";
    const pid_t runner =
        testing_support::Spawn({kRunner, "--pid-file", pidFile, "/bin/sh", "-c", "exec sleep 600"}).Release();
    ASSERT_GT(runner, 0);
    ASSERT_TRUE(Eventually([&] { return ReadWholeFile(pidFile) == std::to_string(runner) + "\n"; }));
    const testing_support::RunResult second =
        testing_support::RunToEnd({kRunner, "--pid-file", pidFile, "/bin/sh", "-c", "echo started"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.output, "velnor-service-runner: another runner (process " + std::to_string(runner) +
                                 ") holds " + pidFile + ": nothing is started\n");
    EXPECT_EQ(ReadWholeFile(pidFile), std::to_string(runner) + "\n");
    kill(runner, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(runner, &status, 0), runner);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(std::filesystem::exists(pidFile));
}

}  // namespace
