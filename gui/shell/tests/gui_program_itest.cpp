// Velnor.Gui as a program under an X server of the test's own, in a private VELNOR_ROOT.
// Against a scripted service: one window for two starts, the second start's command reaches
// the first instance once, hidden mode opens nothing, --help answers with the usage, and a
// start that cannot go on says why. Against the real service under its runner: a start with
// "settings" shows the values the service holds in the settings window.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "platform/registry.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wait_until.h"
#include "support/processes.h"
#include "support/service_access.h"
#include "ui/qt/desktop_program.h"
#include "ui/qt/single_instance.h"
#include "ui/testing/scripted_service.h"

namespace {

namespace fs = std::filesystem;
const std::string kGui = std::string(VELNOR_BIN_DIR) + "/Velnor.Gui";

class GuiProgramFixture : public ::testing::Test {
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
        agent_lock_ = Kestrin::UI::ClaimTrayAgentLock(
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
    fs::path runtime_;
    std::map<std::string, std::string> env_;
    std::string log_;
    pid_t first_ = -1;
    int agent_lock_ = -1;
};

class GuiProgramTest : public GuiProgramFixture {
  protected:
    ui_testing::ScriptedService service_;
};

TEST_F(GuiProgramTest, TwoStartsGiveOneWindowAndTheForwardedScanRunsOnce) {
    HoldAgentLock();
    // The scan progress page asks for the unfinished and unacknowledged scans first.
    service_.Answer(ServiceRequestKind::GetScanLogsCount,
                    ServiceResponse::Make<ServiceResponseKind::ScanLogsCount>({}));
    // The service reports its state (the pages that show its data wait for that).
    service_.Answer(ServiceRequestKind::GetSystemInfo,
                    ServiceResponse::MakeSystemInfo(ServiceSystemInfoResponse{}));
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
    ASSERT_EQ(platform::registry::CreateKey(Kestrin::UI::kSilenceKey), 0);
    ASSERT_EQ(platform::registry::SetValue(Kestrin::UI::kSilenceKey, Kestrin::UI::kHiddenModeValue, ""),
              0);
    EXPECT_EQ(RunGui({"scan", "-path", "/tmp"}), 0);
    EXPECT_TRUE(service_.Requests().empty());
    EXPECT_FALSE(fs::exists(runtime_ / "velnor"));
    EXPECT_EQ(x_.CountWindows("Velnor"), 0);

    // Without the value the program starts.
    ASSERT_EQ(platform::registry::DeleteValue(Kestrin::UI::kSilenceKey, Kestrin::UI::kHiddenModeValue),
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

// Velnor.Gui against the real service program, run through the service runner in a private
// network namespace. What the program's windows show is read through the widget probe that
// Qt loads into it (tests/probe): each visible named text field as "path=text".
class GuiProgramServiceTest : public GuiProgramFixture {
  protected:
    void SetUp() override {
        GuiProgramFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(gui_test::InstallService(VELNOR_BIN_DIR, root_.Path()));
        shown_ = root_.Path() + "/shown.txt";
        env_["QT_PLUGIN_PATH"] = VELNOR_TEST_PLUGIN_DIR;
        env_["QT_QPA_GENERIC_PLUGINS"] = "velnorwidgetprobe:" + shown_;
    }
    void TearDown() override {
        // The program first: it must not outlive the service it talks to.
        gui_test::Stop(first_);
        first_ = -1;
        gui_test::Stop(runner_);
        EXPECT_EQ(network_.EndLeftovers(), "") << "left running after the service stopped";
        GuiProgramFixture::TearDown();
    }
    void StartService() {
        ASSERT_TRUE(network_.Made()) << "no network namespace for the service: " << network_.Error();
        runner_ = gui_test::StartService(VELNOR_BIN_DIR, root_.Path(), network_,
                                         std::chrono::seconds(120));
        ASSERT_GT(runner_, 0) << "the service or its network filter did not start";
    }
    std::string Shown() const { return testing_support::ReadWholeFile(shown_); }

    testing_support::PrivateNetwork network_;
    pid_t runner_ = -1;
    std::string shown_;
};

TEST_F(GuiProgramServiceTest, ASettingsStartShowsTheServicesValues) {
    StartService();
    // A value of the service's that no default and no other source has: an interval of 37
    // hours, set and read back through the service's own requests.
    ServiceAutoUpdateFeatures features;
    features.IsAutoUpdateEnable = true;
    features.UpdatePeriod = 37;
    gui_test::AskService(ServiceRequest::Make<ServiceRequestKind::SetAutoUpdateFeatures>(features));
    const SerializedObject held =
        gui_test::AskService(ServiceRequest::MakeSimple(ServiceRequestKind::GetAutoUpdateFeatures));
    ASSERT_FALSE(held.Empty()) << "the service did not answer";
    BinaryReader reader(held);
    ServiceResponse response;
    response.Deserialize(reader);
    const auto stored = response.ArgumentAs<ServiceAutoUpdateFeatures>();
    ASSERT_TRUE(stored && stored->UpdatePeriod == 37) << "the service did not take the interval";
    HoldAgentLock();
    first_ = StartGui({"settings"});
    const std::string interval = "SettingsDialog/SettingsGeneralTab/600=";
    EXPECT_TRUE(testing_support::WaitUntil(
        [&] { return Shown().find(interval + "37\n") != std::string::npos; },
        std::chrono::seconds(60), std::chrono::milliseconds(20)))
        << "the settings window shows:\n" << Shown();
}

}  // namespace
