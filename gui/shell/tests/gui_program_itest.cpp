// Velnor.Gui as a program under an X server of the test's own, against a scripted service in
// a private VELNOR_ROOT: one window for two starts, the second start's command reaches the
// first instance once, hidden mode opens nothing, --help answers with the usage, a start
// with "settings" reaches the service while the settings show, and a start that cannot go
// on says why.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "gui/application.h"
#include "platform/registry.h"
#include "support/processes.h"
#include "ui/testing/scripted_service.h"

namespace {

namespace fs = std::filesystem;
const std::string kGui = std::string(VELNOR_BIN_DIR) + "/Velnor.Gui";

class GuiProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(x_.Running()) << "Xvfb did not start";
        runtime_ = fs::path(root_.Path()) / "xdg-runtime";
        fs::create_directories(runtime_);
        ::chmod(runtime_.c_str(), 0700);
        env_ = {{"VELNOR_ROOT", root_.Path()},
                {"XDG_RUNTIME_DIR", runtime_.string()},
                {"DISPLAY", x_.Display()},
                {"QT_QPA_PLATFORM", "xcb"},
                // Qt and the font libraries keep caches until exit: not this program's leaks.
                {"ASAN_OPTIONS", "detect_leaks=0"}};
        log_ = root_.Path() + "/gui.log";
    }
    // The tray agent counts as running (its lock is held here), so Velnor.Gui starts none
    // beside itself: these tests are about Velnor.Gui alone.
    void HoldAgentLock() {
        qputenv("DISPLAY", QByteArray::fromStdString(x_.Display()));
        agent_lock_ = Velnor::Gui::ClaimTrayAgentLock(
            QString::fromStdString((runtime_ / "velnor").string()));
        ASSERT_GE(agent_lock_, 0);
    }
    void TearDown() override {
        gui_test::Stop(first_);
        if (agent_lock_ >= 0) ::close(agent_lock_);
        if (HasFailure()) {
            std::ifstream in(log_);
            std::cerr << "Velnor.Gui output:\n" << in.rdbuf() << "\n";
        }
    }

    pid_t StartGui(std::vector<std::string> words) {
        words.insert(words.begin(), kGui);
        return gui_test::Spawn(words, env_, log_);
    }
    int RunGui(std::vector<std::string> words) { return gui_test::WaitExit(StartGui(words)); }

    gui_test::XServer x_;
    ui_testing::ScopedRoot root_;
    ui_testing::ScriptedService service_;
    fs::path runtime_;
    std::map<std::string, std::string> env_;
    std::string log_;
    pid_t first_ = -1;
    int agent_lock_ = -1;
};

TEST_F(GuiProgramTest, TwoStartsGiveOneWindowAndTheForwardedScanRunsOnce) {
    HoldAgentLock();
    // The scan progress page asks for the unfinished and unacknowledged scans first.
    service_.Answer(ServiceRequestKind::GetScanLogsCount,
                    ServiceResponse::Make<ServiceResponseKind::ScanLogsCount>({}));
    first_ = StartGui({});
    ASSERT_TRUE(service_.WaitForRequests(ServiceRequestKind::GetSystemInfo, 1));
    ASSERT_TRUE(ui_testing::Eventually([&] { return x_.CountWindows("Velnor") == 1; }));

    const std::string odd = root_.Path() + "/a|b c";
    EXPECT_EQ(RunGui({"scan", "-path", odd, "-path", "relative/x", "-path", ""}), 0);
    // A later command through the same first instance: once its request is in, every
    // request the scan would have caused is in too (one request pipe, in order).
    EXPECT_EQ(RunGui({"scanRemovableDrives"}), 0);
    // The removable-disk scan reaches the scan progress page: it asks for the
    // unacknowledged removable-disk scans before offering the drives.
    ASSERT_TRUE(ui_testing::Eventually([&] {
        for (const auto& request : service_.Requests(ServiceRequestKind::GetScanLogsWithTaskType))
            if (request.ArgumentAs<ServiceGetScanLogsWithTaskTypeRequest>()->ScanType == 3) return true;
        return false;
    }));

    const auto scans = service_.Requests(ServiceRequestKind::ScanFiles);
    ASSERT_EQ(scans.size(), 1u);
    auto request = scans[0].ArgumentAs<ServiceScanFilesRequest>();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->Paths, (std::vector<std::u16string>{fs::path(odd).u16string()}));
    EXPECT_EQ(x_.CountWindows("Velnor"), 1);
    EXPECT_EQ(service_.Requests(ServiceRequestKind::GetSystemInfo).size(), 1u)
        << "a second start connected to the service";
}

TEST_F(GuiProgramTest, HiddenModeOpensNothing) {
    ASSERT_EQ(platform::registry::CreateKey(Velnor::Gui::kSilenceKey), 0);
    ASSERT_EQ(platform::registry::SetValue(Velnor::Gui::kSilenceKey, Velnor::Gui::kHiddenModeValue, ""),
              0);
    EXPECT_EQ(RunGui({"scan", "-path", "/tmp"}), 0);
    EXPECT_TRUE(service_.Requests().empty());
    EXPECT_FALSE(fs::exists(runtime_ / "velnor"));
    EXPECT_EQ(x_.CountWindows("Velnor"), 0);

    // Without the value the program starts.
    ASSERT_EQ(platform::registry::DeleteValue(Velnor::Gui::kSilenceKey, Velnor::Gui::kHiddenModeValue),
              0);
    HoldAgentLock();
    first_ = StartGui({});
    ASSERT_TRUE(service_.WaitForRequests(ServiceRequestKind::GetSystemInfo, 1));
    ASSERT_TRUE(ui_testing::Eventually([&] { return x_.CountWindows("Velnor") == 1; }));
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(GuiProgramTest, HelpPrintsTheUsageAndOpensNothing) {
    EXPECT_EQ(RunGui({"--help"}), 0);
    const std::string usage = ReadAll(log_);
    EXPECT_NE(usage.find("Usage: Velnor.Gui"), std::string::npos) << usage;
    for (const char* word : {"scan -path <path>", "settings", "scanRemovableDrives"})
        EXPECT_NE(usage.find(word), std::string::npos) << word;
    EXPECT_TRUE(service_.Requests().empty());
    EXPECT_FALSE(fs::exists(runtime_ / "velnor"));
}

TEST_F(GuiProgramTest, ASettingsStartShowsTheServicesValues) {
    HoldAgentLock();
    first_ = StartGui({"settings"});
    // The General tab asks for its values while the settings show: the connection stands.
    EXPECT_TRUE(service_.WaitForRequests(ServiceRequestKind::GetSystemInfo, 1));
    EXPECT_TRUE(service_.WaitForRequests(ServiceRequestKind::GetAutoUpdateFeatures, 1));
    EXPECT_TRUE(ui_testing::Eventually([&] { return x_.CountWindows("Velnor") == 1; }));
}

TEST_F(GuiProgramTest, AFolderThatIsNotPrivateIsShownAndLogged) {
    // Another user's folder stands in for the private one: open to everybody.
    const fs::path shared = runtime_ / "velnor";
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 0777);
    first_ = StartGui({});
    // (The X client's leader window carries the same name.)
    ASSERT_TRUE(ui_testing::Eventually([&] { return x_.CountWindows("VELNOR Granite") >= 1; }))
        << ReadAll(log_);
    EXPECT_NE(ReadAll(log_).find(shared.string() + " cannot hold"), std::string::npos) << ReadAll(log_);
    EXPECT_EQ(x_.CountWindows("Velnor"), 0);
    EXPECT_TRUE(service_.Requests().empty());
}

}  // namespace
