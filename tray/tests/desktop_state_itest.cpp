// The main window and the tray agent against the real service program
// (tray_service_fixture.h) follow what the service reports within a second: a switch turned
// by another client, with a page change in between; the service stopped (both show the
// machine unprotected and say it is not connected, a window opened meanwhile too) and started
// again. The home page shows the loaded signature set's date.
#include <gtest/gtest.h>

#include <QDateTime>

#include "gui/gui_context.h"
#include "gui/main_window.h"
#include "gui/pages/main_pages.h"
#include "gui/pages/notification_manager.h"
#include "support/page_bench.h"
#include "tray/system_tray.h"
#include "tray_service_fixture.h"

namespace {

using namespace tray_service_testing;
using namespace Velnor::Tray;

TEST_F(TrayServiceTest, TheWindowsAndTheAgentFollowTheServiceWithinASecond) {
    using namespace Velnor::Gui;
    constexpr auto kTurn = std::chrono::seconds(1);
    const QString bin = QString::fromStdString(kBin);
    ServiceConnector connector;
    Kestrin::UI::ServiceEventBridge bridge(connector);
    // Both programs in one process, where the Qt resources of two libraries would share one
    // tree: both read the main user interface's (the agent's text checked here has the same
    // id and words). This binary loads no other.
    auto texts = Kestrin::UI::ResourceHandle::Load(bin + "/libVelnor.Gui.Resource.so");
    TrayContext context(bridge, texts, bin);
    GuiContext gui(bridge, texts);
    SystemTray tray(context);
    auto window = std::make_unique<MainWindow>(gui);
    window->show();
    window->NavigateTo(kHomePage);
    auto* home = static_cast<HomePage*>(window->Page(kHomePage));
    const auto panel = [&] {
        return window->Page(kHomePage)->findChild<InformationPanel*>("informationPanel")->Lines().join('|');
    };
    const auto band = [&] { return page_testing::ColourAt(page_testing::Render(window.get()), 600, 160); };
    constexpr uint32_t kGreen = 0xFF7EC34A, kRed = 0xFFED1C24;
    const auto shows = [&](bool on) {
        return band() == (on ? kGreen : kRed) &&
               tray.IconStateShown() == (on ? SystemTray::kIconProtected : SystemTray::kIconProtectionOff);
    };
    connector.Start();
    ASSERT_TRUE(PumpUntil([&] { return gui.IsReported() && shows(true); }, kServiceStart))
        << "the service did not report all protection on";
    EXPECT_TRUE(panel().contains("Computer protection: On")) << panel().toStdString();
    // The date in the header of the signature set the service loaded.
    EXPECT_EQ(home->UpdateLine().toStdString(),
              "Last update date : " + QDateTime::fromSecsSinceEpoch(kSetDate)
                                          .toLocalTime()
                                          .toString("dd.MM.yyyy HH:mm:ss")
                                          .toStdString());

    // Switched off and on by another client: the home page, after a change of page, and the
    // icon turn within a second of the request.
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "on again" : "off");
        const auto asked = std::chrono::steady_clock::now();
        AskAsAnotherClient(ServiceRequest::MakeSimple(
            on ? ServiceRequestKind::EnableAllProtectionNotify
               : ServiceRequestKind::DisableAllProtectionNotify));
        window->NavigateTo(kHelpPage);
        window->NavigateTo(kHomePage);
        EXPECT_TRUE(PumpUntil([&] { return shows(on); },
                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                  kTurn - (std::chrono::steady_clock::now() - asked))));
        EXPECT_TRUE(panel().contains(on ? "Computer protection: On" : "Computer protection: Off"))
            << panel().toStdString();
    }

    // The service stops: nothing shows protection any longer, and both say why.
    gui_test::Stop(runner_);
    runner_ = -1;
    ASSERT_TRUE(PumpUntil(
        [&] {
            return !gui.IsConnected() && shows(false) &&
                   tray.Icon().toolTip().contains("Not connected to the protection service");
        },
        kTurn));
    EXPECT_EQ(panel(), "Not connected to the protection service");
    EXPECT_EQ(NotificationManager::Instance().Notifications().front().kind,
              NotificationManager::kNotConnected);
    // A window opened while the service is away starts so too.
    window = std::make_unique<MainWindow>(gui);
    window->show();
    window->NavigateTo(kHomePage);
    EXPECT_EQ(band(), kRed);
    EXPECT_EQ(panel(), "Not connected to the protection service");

    StartService();
    EXPECT_TRUE(PumpUntil([&] { return gui.IsReported() && shows(true); }, kServiceStart));
    EXPECT_EQ(tray.Icon().toolTip(), kProductName);
}

}  // namespace
