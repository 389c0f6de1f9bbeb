#include "setup/service_installer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/testing/temp_folder.h"
#include "setup/setup_tools.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;

std::string Read(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// An installation under a private root: the real runner, and a stand-in service program
// that notes its installation and each start, and serves until stopped.
class InstallerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the installer runs as root only";
        ::setenv("VELNOR_ROOT", root_.Path().c_str(), 1);
        install_ = root_.Join("opt/VELNOR/Granite");
        Program("Velnor.Windows.Service",
                "if [ \"$1\" = --install ]; then\n"
                "  echo 'Ownership taken success for service'; echo 'InitPaths end' >&2\n"
                "  echo \"$PWD $*\" > " + root_.Join("installed") + "\n"
                "  mkdir -p " + root_.Join("var/lib/VELNOR/Granite") + " " + root_.Join("etc/systemd/system") + "\n"
                "  touch " + root_.Join("var/lib/VELNOR/Granite/Velnor.db") + " " +
                    root_.Join("etc/systemd/system/VelnorService.service") + "\n"
                "  exit 0\nfi\n"
                "echo serving\necho $$ >> " + root_.Join("served") + "\n"
                "trap 'exit 0' TERM\nwhile :; do sleep 0.1; done\n");
        fs::copy_file(VELNOR_RUNNER_PROGRAM, install_ + "/velnor-service-runner");
        root_.WriteFile("opt/VELNOR/Granite/Signatures/uas.cdb", "set");
    }
    void TearDown() override {
        const pid_t runner = std::atoi(Read(SetupTools::RunnerPidPath()).c_str());
        if (runner > 1 && ::kill(runner, SIGTERM) == 0) WaitUntil([&] { return Ended(runner); });
        ::unsetenv("VELNOR_ROOT");
    }

    void Program(const std::string& name, const std::string& body) {
        std::string path = root_.WriteFile("opt/VELNOR/Granite/" + name, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
    }
    // The runner the installer started is this process's child until it ends.
    static bool Ended(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid || ::kill(pid, 0) != 0; }
    static bool WaitUntil(const std::function<bool()>& condition) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    size_t Starts() {
        std::istringstream lines(Read(root_.Join("served")));
        size_t count = 0;
        for (std::string line; std::getline(lines, line);) ++count;
        return count;
    }

    TempFolder root_;
    std::string install_;
};

TEST_F(InstallerTest, InstallsOnceAndStartsTheServiceWhenItDoesNotRun) {
    std::ostringstream out;
    ASSERT_EQ(ServiceInstaller::Main(out), 0) << out.str();
    // A package's installation prints nothing when all went well.
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(Read(root_.Join("installed")), install_ + " --install\n");
    EXPECT_EQ(Read(root_.Join("var/lib/VELNOR/Granite/Signatures/uas.cdb")), "set");
    EXPECT_EQ(fs::status(root_.Join("var/lib/VELNOR/Granite/Signatures")).permissions() & fs::perms::all,
              fs::perms::owner_all);
    ASSERT_TRUE(WaitUntil([&] { return Starts() == 1; }));
    const pid_t runner = std::atoi(Read(SetupTools::RunnerPidPath()).c_str());
    EXPECT_GT(runner, 1);
    // The service's output is in its log, which administrators may read.
    ASSERT_TRUE(WaitUntil([&] { return Read(SetupTools::ServiceLogPath()).find("serving\n") != std::string::npos; }));
    struct stat folder {};
    ASSERT_EQ(::stat(root_.Join("var/log/velnor").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 02750u);

    // Running: a second run installs and starts nothing and keeps an updated set.
    fs::remove(root_.Join("installed"));
    root_.WriteFile("var/lib/VELNOR/Granite/Signatures/uas.cdb", "updated");
    ASSERT_EQ(ServiceInstaller::Main(out), 0) << out.str();
    EXPECT_FALSE(fs::exists(root_.Join("installed")));
    EXPECT_EQ(Read(root_.Join("var/lib/VELNOR/Granite/Signatures/uas.cdb")), "updated");
    EXPECT_EQ(std::atoi(Read(SetupTools::RunnerPidPath()).c_str()), runner);

    // Stopped: the next run starts it again, without installing.
    ASSERT_EQ(::kill(runner, SIGTERM), 0);
    ASSERT_TRUE(WaitUntil([&] { return Ended(runner); }));
    ASSERT_EQ(ServiceInstaller::Main(out), 0) << out.str();
    EXPECT_TRUE(WaitUntil([&] { return Starts() == 2; }));
    EXPECT_FALSE(fs::exists(root_.Join("installed")));
    const pid_t second = std::atoi(Read(SetupTools::RunnerPidPath()).c_str());
    EXPECT_NE(second, runner);

    // A restart (an upgrade's, its new files in place) ends the running one and starts it
    // again, without installing; it says nothing when all went well.
    std::ostringstream restarted;
    ASSERT_EQ(ServiceInstaller::Main(restarted, true), 0) << restarted.str();
    EXPECT_EQ(restarted.str(), "");
    EXPECT_TRUE(WaitUntil([&] { return Starts() == 3; }));
    EXPECT_TRUE(WaitUntil([&] { return Ended(second); }));
    EXPECT_NE(std::atoi(Read(SetupTools::RunnerPidPath()).c_str()), second);
    EXPECT_FALSE(fs::exists(root_.Join("installed")));
}

// A runner killed outright leaves its pid file and the service's sockets: the next start
// takes the file over, removes the sockets nobody listens on (a live one stays) and says in
// the log that the last run ended unclean; a runner's own stop leaves nothing to say.
TEST_F(InstallerTest, AStartAfterAKilledRunnerSaysSoAndClearsWhatItLeft) {
    std::ostringstream out;
    ASSERT_EQ(ServiceInstaller::Main(out), 0) << out.str();
    const pid_t first = std::atoi(Read(SetupTools::RunnerPidPath()).c_str());
    ASSERT_GT(first, 1);
    ASSERT_TRUE(WaitUntil([&] { return Starts() == 1; }));
    // The service's sockets: one whose listener went with the service, one still served.
    const std::string run = root_.Join("run/velnor");
    const auto bound = [](const std::string& path) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        EXPECT_EQ(::listen(fd, 1), 0);
        return fd;
    };
    ::close(bound(run + "/velnor"));
    const int live = bound(run + "/other");

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return Ended(first); }));
    EXPECT_EQ(std::atoi(Read(SetupTools::RunnerPidPath()).c_str()), first);
    ASSERT_EQ(ServiceInstaller::Main(out), 0) << out.str();
    EXPECT_EQ(out.str(), "");
    const pid_t second = std::atoi(Read(SetupTools::RunnerPidPath()).c_str());
    EXPECT_NE(second, first);
    EXPECT_TRUE(WaitUntil([&] { return Starts() == 2; }));
    const std::string log = Read(SetupTools::ServiceLogPath());
    EXPECT_NE(log.find("velnor-service-runner: the last run ended unclean: its runner (process " +
                       std::to_string(first) + ") ended without its stop (killed, or it crashed) " +
                       "and left " + SetupTools::RunnerPidPath() + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("velnor-service-runner: removed " + run + "/velnor, which the last run left"),
              std::string::npos)
        << log;
    EXPECT_FALSE(fs::exists(run + "/velnor"));
    EXPECT_TRUE(fs::exists(run + "/other"));
    ::close(live);

    // Stopped as it should be, the runner takes its file away: nothing unclean to tell.
    ASSERT_EQ(::kill(second, SIGTERM), 0);
    ASSERT_TRUE(WaitUntil([&] { return Ended(second); }));
    EXPECT_FALSE(fs::exists(SetupTools::RunnerPidPath()));
    ASSERT_EQ(ServiceInstaller::Main(out), 0) << out.str();
    EXPECT_TRUE(WaitUntil([&] { return Starts() == 3; }));
    const std::string after = Read(SetupTools::ServiceLogPath()).substr(log.size());
    EXPECT_EQ(after.find("unclean"), std::string::npos) << after;
}

TEST_F(InstallerTest, FailuresEndWithAStatusAndStartNothing) {
    // A service program that fails: what it said is shown, and nothing is started.
    Program("Velnor.Windows.Service", "echo 'CreateService failed w/err 5' >&2\nexit 4\n");
    std::ostringstream out;
    EXPECT_EQ(ServiceInstaller::Main(out), 1);
    EXPECT_EQ(out.str(), "CreateService failed w/err 5\nVelnor.Windows.Service --install failed (4)\n");
    EXPECT_FALSE(fs::exists(SetupTools::RunnerPidPath()));
    EXPECT_FALSE(fs::exists(root_.Join("served")));
    // No edition folder at all.
    fs::rename(install_, root_.Join("opt/VELNOR/granite"));
    EXPECT_EQ(ServiceInstaller::Main(out), 1);
    EXPECT_NE(out.str().find("No edition folder"), std::string::npos) << out.str();
}

}  // namespace
