// The runner stops the daemons its program started under runners of their own before the
// program, as systemd stops the daemons' units before the service's.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/testing/temp_folder.h"

namespace {

const std::string kRunner = VELNOR_RUNNER_PROGRAM;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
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
    pid_t runner = fork();
    if (runner == 0) {
        execl(kRunner.c_str(), kRunner.c_str(), "/bin/sh", "-c", program.c_str(), dir.c_str(),
              kRunner.c_str(), daemon.c_str(), nullptr);
        _exit(127);
    }
    ASSERT_GT(runner, 0);
    ASSERT_TRUE(Eventually([&] { return !ReadAll(dir + "/daemon.pid").empty(); }));
    const pid_t daemonPid = std::stoi(ReadAll(dir + "/daemon.pid"));

    kill(runner, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(runner, &status, 0), runner);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadAll(dir + "/order"), "daemon\nprogram\n");
    // The daemon and its runner are gone (the program's shell has no one left to wait for).
    EXPECT_TRUE(Eventually([&] { return kill(daemonPid, 0) != 0; }));
}

}  // namespace
