// The guard daemon under the real runner, protecting a stand-in for the installed service
// program (a copy of the shell, so each stand-in waits on a pipe and ends when it closes).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/driver_daemon.h"
#include "platform/testing/log_recorder.h"
#include "platform/testing/temp_folder.h"

#ifndef VPROCGUARD_PROGRAM
// A build without the guard program (no libbpf, bpftool or kernel types at build time).
#define VPROCGUARD_PROGRAM ""
#define VELNOR_RUNNER_PROGRAM ""
#endif

namespace {

using namespace std::chrono_literals;
using platform::drivers::DaemonSupervisor;

// Runs a command and returns its exit status and output.
std::pair<int, std::string> RunCommand(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {-1, ""};
    char buffer[512];
    while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// One process started from a program, its standard input a pipe we hold: closing the pipe
// ends it (the shell's read sees the end), so no test leaves it behind.
struct Started {
    pid_t pid = -1;
    int input = -1;

    Started(const std::string& program, const std::string& argv0, const std::string& script,
            uid_t uid = 0) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[0], 0);
            ::close(fds[0]);
            ::close(fds[1]);
            if (uid != 0 && ::setresuid(uid, uid, uid) != 0) ::_exit(126);
            ::execl(program.c_str(), argv0.c_str(), "-c", script.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(fds[0]);
        input = fds[1];
    }
    ~Started() {
        if (input >= 0) ::close(input);
        if (pid > 0) {
            ::kill(pid, SIGKILL);  // refused while protected; the closed pipe ends it
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    void Send(const char* line) const {
        ASSERT_GT(::write(input, line, std::strlen(line)), 0);
    }
    // Alive and not yet a zombie.
    bool Running() const { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
    // SIGKILL: 0 or the errno of the refusal; reaps it when it went.
    int Kill() {
        if (::kill(pid, SIGKILL) != 0) return errno;
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        return 0;
    }
    std::string Exe() const {
        std::error_code ignored;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored);
    }
};

class ProcessGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(VPROCGUARD_PROGRAM).empty()) GTEST_SKIP() << "vprocguard is not built here";
        ::setenv("VELNOR_ROOT", root_.Path().c_str(), 1);
        std::filesystem::create_directories(root_.Join("opt/VELNOR/Granite"));
        std::filesystem::copy_file(std::filesystem::canonical("/bin/sh"), service_);
        ::chmod(service_.c_str(), 0755);
    }
    void TearDown() override {
        ::unsetenv("VELNOR_ROOT");
    }
    platform::drivers::DaemonDescription Guard(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--program", service_});
        return {"vprocguard", "Velnor Process Guard", VPROCGUARD_PROGRAM, arguments, VELNOR_RUNNER_PROGRAM};
    }

    testing_support::TempFolder root_;
    std::string service_ = root_.Join("opt/VELNOR/Granite/Velnor.Windows.Service");
    testing_support::LogRecorder log_;
};

TEST_F(ProcessGuardTest, WithoutBpfLsmTheGuardSaysSoAndExits) {
    std::string list = root_.WriteFile("lsm", "lockdown,capability,landlock\n");
    auto [status, output] = RunCommand(std::string(VPROCGUARD_PROGRAM) + " --program " + service_ +
                                " --lsm-list " + list);
    EXPECT_EQ(status, platform::drivers::kExitUnavailable);
    EXPECT_NE(output.find("vprocguard: process protection is not available"), std::string::npos)
        << output;

    DaemonSupervisor supervisor(Guard({"--lsm-list", list}));
    ASSERT_EQ(supervisor.Start(), 0);
    EXPECT_FALSE(supervisor.WaitReady(60s));
    while (supervisor.ExitStatus() == -1) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(WEXITSTATUS(supervisor.ExitStatus()), platform::drivers::kExitUnavailable);
    EXPECT_TRUE(log_.Saw("vprocguard is not available (exit status 3)"));
}

TEST_F(ProcessGuardTest, NoOtherProcessEndsTheServiceWhileTheGuardRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "the guard needs root";
    auto [available, why] = RunCommand(std::string(VPROCGUARD_PROGRAM) + " --check --program " + service_);
    if (available == platform::drivers::kExitUnavailable &&
        (why.find("do not include bpf") != std::string::npos ||
         why.find("/sys/kernel/security/lsm cannot be read") != std::string::npos ||
         why.find("cannot be loaded: Operation not permitted") != std::string::npos))
        GTEST_SKIP() << "BPF-LSM is absent or refused by this kernel: " << why;
    ASSERT_EQ(available, 0) << why;

    // Running before the guard starts: adopted.
    Started adopted(service_, service_, "read x");
    std::string lookAlikeLine = service_ + " Velnor.Windows.Service";
    {
        DaemonSupervisor supervisor(Guard({}));
        ASSERT_EQ(supervisor.Start(), 0);
        ASSERT_TRUE(supervisor.WaitReady(60s));

        Started later(service_, service_, "read x");
        Started lookAlike("/bin/sh", lookAlikeLine, "read x");
        Started byOtherUser(service_, service_, "read x", 65534);
        Started execsElsewhere(service_, service_, "read x; exec /bin/sleep 1000");
        // Protection is taken at exec: wait until each has executed its program.
        for (Started* p : {&later, &lookAlike, &byOtherUser, &execsElsewhere}) {
            while (p->Running() && p->Exe().empty()) std::this_thread::sleep_for(5ms);
        }

        for (Started* p : {&adopted, &later}) {
            EXPECT_EQ(p->Kill(), EPERM);
            EXPECT_EQ(::kill(p->pid, SIGTERM), -1);
            EXPECT_EQ(::kill(p->pid, 0), 0);  // asking whether it exists is allowed
            EXPECT_EQ(::ptrace(PTRACE_ATTACH, p->pid, nullptr, nullptr), -1);
            EXPECT_LT(::open(("/proc/" + std::to_string(p->pid) + "/mem").c_str(), O_RDWR), 0);
            EXPECT_TRUE(p->Running());
        }
        EXPECT_EQ(lookAlike.Kill(), 0) << "a look-alike command line gains nothing";
        EXPECT_EQ(byOtherUser.Kill(), 0) << "only root's run of the program is the service";

        std::string sleepPath = std::filesystem::canonical("/bin/sleep");
        execsElsewhere.Send("\n");
        while (execsElsewhere.Running() && execsElsewhere.Exe() != sleepPath)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(execsElsewhere.Kill(), 0) << "protection ends with the program's exec";

        EXPECT_TRUE(supervisor.IsRunning());
        supervisor.Stop();
        EXPECT_FALSE(supervisor.IsRunning());
        EXPECT_TRUE(log_.Saw("vprocguard stopped (exit status 0)"));
        // The programs went with the daemon.
        EXPECT_EQ(later.Kill(), 0);
    }
    EXPECT_EQ(adopted.Kill(), 0);
    EXPECT_NE(::access(platform::drivers::ReadyPath("vprocguard").c_str(), F_OK), 0);
}

}  // namespace
