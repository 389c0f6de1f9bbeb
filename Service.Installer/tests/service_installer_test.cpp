#include "setup/service_installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

// An installation under a private root whose service program and runner are stand-ins
// that note how they were started.
class InstallerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the installer runs as root only";
        ::setenv("VELNOR_ROOT", root_.Path().c_str(), 1);
        install_ = root_.Join("opt/VELNOR/Granite");
        Program("Velnor.Windows.Service",
                "echo \"$PWD $*\" > " + root_.Join("installed") + "\nmkdir -p " + root_.Join("var/lib/VELNOR/Granite") +
                    "\nmkdir -p " + root_.Join("etc/systemd/system") + "\ntouch " +
                    root_.Join("etc/systemd/system/VelnorService.service") + "\n");
        Program("velnor-service-runner", "echo \"$*\" > " + root_.Join("started.partial") + "\nmv " +
                                             root_.Join("started.partial") + " " + root_.Join("started") + "\n");
        root_.WriteFile("opt/VELNOR/Granite/Signatures/uas.cdb", "set");
    }
    void TearDown() override { ::unsetenv("VELNOR_ROOT"); }

    void Program(const std::string& name, const std::string& body) {
        std::string path = root_.WriteFile("opt/VELNOR/Granite/" + name, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
    }
    bool WaitFor(const std::string& path) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(path)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    TempFolder root_;
    std::string install_;
};

TEST_F(InstallerTest, InstallsSeedsAndStartsWhenTheServiceIsMissing) {
    std::ostringstream out;
    ASSERT_EQ(ServiceInstaller::Main(out), 0) << out.str();
    EXPECT_EQ(Read(root_.Join("installed")), install_ + " --install\n");
    EXPECT_EQ(Read(root_.Join("var/lib/VELNOR/Granite/Signatures/uas.cdb")), "set");
    EXPECT_EQ(fs::status(root_.Join("var/lib/VELNOR/Granite/Signatures")).permissions() & fs::perms::all,
              fs::perms::owner_all);
    ASSERT_TRUE(WaitFor(root_.Join("started")));
    EXPECT_EQ(Read(root_.Join("started")), install_ + "/Velnor.Windows.Service\n");
    EXPECT_GT(std::atoi(Read(SetupTools::RunnerPidPath()).c_str()), 1);

    // The service exists now: a second run starts nothing and keeps an updated set.
    fs::remove(root_.Join("installed"));
    fs::remove(root_.Join("started"));
    root_.WriteFile("var/lib/VELNOR/Granite/Signatures/uas.cdb", "updated");
    ASSERT_EQ(ServiceInstaller::Main(out), 0) << out.str();
    EXPECT_FALSE(fs::exists(root_.Join("installed")));
    EXPECT_FALSE(fs::exists(root_.Join("started")));
    EXPECT_EQ(Read(root_.Join("var/lib/VELNOR/Granite/Signatures/uas.cdb")), "updated");
}

TEST_F(InstallerTest, FailuresEndWithAStatusAndStartNothing) {
    // A service program that fails: nothing is started.
    Program("Velnor.Windows.Service", "exit 4\n");
    std::ostringstream out;
    EXPECT_EQ(ServiceInstaller::Main(out), 1);
    EXPECT_NE(out.str().find("--install failed (4)"), std::string::npos) << out.str();
    EXPECT_FALSE(fs::exists(SetupTools::RunnerPidPath()));
    // No edition folder at all.
    fs::rename(install_, root_.Join("opt/VELNOR/granite"));
    EXPECT_EQ(ServiceInstaller::Main(out), 1);
    EXPECT_NE(out.str().find("No edition folder"), std::string::npos) << out.str();
}

}  // namespace
