// The context against the real service program, run through the service runner in a
// private VELNOR_ROOT: it takes the service's state when it connects, follows the
// protection switch and comes back after the service restarted; the main window's header
// shows the full protection the service reports.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "gui/gui_context.h"
#include "gui/main_window.h"
#include "gui/pages/notification_manager.h"
#include "support/processes.h"
#include "ui/testing/offscreen_app.h"

namespace {

namespace fs = std::filesystem;
using ui_testing::PumpUntil;
const std::string kBin = VELNOR_BIN_DIR;
constexpr auto kServiceStart = std::chrono::seconds(120);

class GuiContextServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ui_testing::OffscreenApp();
        ASSERT_TRUE(gui_test::InstallService(kBin, root_.Path()));
    }
    void TearDown() override {
        StopService();
        // The service stopped its daemons: nothing of it is left in the namespace.
        EXPECT_EQ(network_.EndLeftovers(), "") << "left running after the service stopped";
    }

    void StartService() {
        ASSERT_TRUE(network_.Made()) << "no network namespace for the service: " << network_.Error();
        runner_ = gui_test::StartService(kBin, root_.Path(), network_, kServiceStart);
        ASSERT_GT(runner_, 0) << "the service or its network filter did not start";
    }
    void StopService() {
        gui_test::Stop(runner_);
        runner_ = -1;
    }

    testing_support::PrivateNetwork network_;
    ui_testing::ScopedRoot root_;
    pid_t runner_ = -1;
};

TEST_F(GuiContextServiceTest, HoldsTheServiceStateFollowsItAndReconnects) {
    StartService();
    ServiceConnector connector;
    Kestrin::UI::ServiceEventBridge bridge(connector);
    Velnor::Gui::GuiContext context(bridge, nullptr);
    int infos = 0;
    QObject::connect(&context, &Velnor::Gui::GuiContext::systemInfoArrived, [&] { ++infos; });
    connector.Start();
    ASSERT_TRUE(PumpUntil([&] { return infos == 1; }, kServiceStart));
    EXPECT_TRUE(context.IsConnected());
    EXPECT_TRUE(context.State().ComputerProtection);
    const int32_t build = context.State().BuildNumber;
    {
        // The main window's header shows full protection from the service's own state.
        Velnor::Gui::MainWindow window(context);
        window.show();
        window.NavigateTo(Velnor::Gui::kHomePage);
        QImage shot(window.size(), QImage::Format_ARGB32);
        window.render(&shot);
        EXPECT_EQ(Velnor::Gui::NotificationManager::Instance().MaxPriority(), 1);
        EXPECT_EQ(shot.pixel(600, 160), 0xFF7EC34Au) << "the status band is not the protected green";
    }

    // Switched off by another client of the service: the event reaches the context.
    ServiceConnector other;
    other.Start();
    ASSERT_TRUE(PumpUntil([&] { return other.IsConnected(); }));
    other.SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::DisableAllProtectionNotify));
    ASSERT_TRUE(PumpUntil([&] { return !context.State().ComputerProtection; }));
    EXPECT_FALSE(context.State().WebProtection);
    EXPECT_FALSE(context.State().ProtectionSwitch3);

    StopService();
    ASSERT_TRUE(PumpUntil([&] { return !context.IsConnected(); }));
    StartService();
    ASSERT_TRUE(PumpUntil([&] { return infos == 2 && context.IsConnected(); }, kServiceStart));
    EXPECT_EQ(context.State().BuildNumber, build);
    // Switched on again through the reconnected pipes.
    bridge.SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::EnableAllProtectionNotify));
    ASSERT_TRUE(PumpUntil([&] { return context.State().ComputerProtection; }));
}

}  // namespace
