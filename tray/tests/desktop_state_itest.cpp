// The main window and the tray agent against the real service program
// (tray_service_fixture.h) follow what the service reports within a second: a switch turned
// by another client, with a page change in between; the service stopped (both show the
// machine unprotected and say it is not connected, a window opened meanwhile too) and started
// again. The home page shows the loaded signature set's date. The file filter daemon killed:
// both show the machine unprotected within a second, and protected again once the service has
// started the daemon again and it refuses an infected file in the test's mount once more.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDateTime>
#include <QPointer>

#include <cerrno>

#include "gui/gui_context.h"
#include "gui/main_window.h"
#include "gui/pages/main_pages.h"
#include "gui/pages/notification_manager.h"
#include "support/page_bench.h"
#include "tray/system_tray.h"
#include "tray/tray_dialogs.h"
#include "tray_service_fixture.h"

namespace {

using namespace tray_service_testing;
using namespace Velnor::Tray;

using namespace Velnor::Gui;

constexpr auto kTurn = std::chrono::seconds(1);
constexpr uint32_t kGreen = 0xFF7EC34A, kRed = 0xFFED1C24;

// The main window on its home page and the tray agent, both programs in one process over one
// connection to the service. The Qt resources of two libraries would share one tree there:
// both read the main user interface's (the agent's text checked here has the same id and
// words). This binary loads no other.
struct Desktop {
    Desktop()
        : bridge(connector),
          texts(Kestrin::UI::ResourceHandle::Load(QString::fromStdString(kBin) +
                                                  "/libVelnor.Gui.Resource.so")),
          context(bridge, texts, QString::fromStdString(kBin)),
          gui(bridge, texts),
          tray(context) {
        OpenWindow();
    }
    void OpenWindow() {
        window = std::make_unique<MainWindow>(gui);
        window->show();
        window->NavigateTo(kHomePage);
    }
    QString Panel() {
        return window->Page(kHomePage)->findChild<InformationPanel*>("informationPanel")->Lines().join('|');
    }
    uint32_t Band() { return page_testing::ColourAt(page_testing::Render(window.get()), 600, 160); }
    // The home page's header band and the tray icon both show the machine protected, or not.
    bool Shows(bool on) {
        return Band() == (on ? kGreen : kRed) &&
               tray.IconStateShown() == (on ? SystemTray::kIconProtected : SystemTray::kIconProtectionOff);
    }
    // Connects and waits until the service reported all protection on.
    bool ConnectProtected() {
        connector.Start();
        return PumpUntil([&] { return gui.IsReported() && Shows(true); }, kServiceStart);
    }

    ServiceConnector connector;
    Kestrin::UI::ServiceEventBridge bridge;
    std::shared_ptr<Kestrin::UI::ResourceHandle> texts;
    TrayContext context;
    GuiContext gui;
    SystemTray tray;
    std::unique_ptr<MainWindow> window;
};

TEST_F(TrayServiceTest, TheWindowsAndTheAgentFollowTheServiceWithinASecond) {
    Desktop desktop;
    auto& window = desktop.window;
    auto& gui = desktop.gui;
    auto& tray = desktop.tray;
    auto* home = static_cast<HomePage*>(window->Page(kHomePage));
    const auto panel = [&] { return desktop.Panel(); };
    const auto band = [&] { return desktop.Band(); };
    const auto shows = [&](bool on) { return desktop.Shows(on); };
    ASSERT_TRUE(desktop.ConnectProtected()) << "the service did not report all protection on";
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
    desktop.OpenWindow();
    EXPECT_EQ(band(), kRed);
    EXPECT_EQ(panel(), "Not connected to the protection service");

    StartService();
    EXPECT_TRUE(PumpUntil([&] { return gui.IsReported() && shows(true); }, kServiceStart));
    EXPECT_EQ(tray.Icon().toolTip(), kProductName);
}

constexpr std::string_view kTestFile =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

TEST_F(TrayServiceTest, AKilledFileFilterShowsUnprotectedWithinASecondAndProtectedOnceBack) {
    Desktop desktop;
    ASSERT_TRUE(desktop.ConnectProtected()) << "the service did not report all protection on";
    // The real file filter judges opens in the test's mount: a new infected file each time
    // (a detected one may be moved to the quarantine).
    int files = 0;
    const auto refuses = [&] {
        const std::string file =
            WatchedTmpfs().Write("infected-" + std::to_string(++files) + ".txt", std::string(kTestFile));
        return fsfilter_testing::OpenInChild(file) == EPERM;
    };
    ASSERT_TRUE(PumpUntil(refuses, std::chrono::seconds(30))) << "the file filter refused nothing";
    const auto daemon = [&] {
        pid_t pid = 0;
        std::ifstream(root_.Path() + "/run/velnor/drivers/vfsflt.ready") >> pid;
        return pid;
    };
    const pid_t killed = daemon();
    ASSERT_GT(killed, 0);
    // The quick panel open meanwhile: its switch follows, beside its red header.
    desktop.tray.OpenPanel(QPoint(400, 400));
    // (The panel goes when it loses the focus, as it may to the main window here.)
    QPointer<QuickPanel> panel = desktop.tray.Panel();
    ASSERT_FALSE(panel.isNull());
    EXPECT_EQ(panel->Switch()->GetCheck(), 1);

    const auto at = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    EXPECT_TRUE(PumpUntil([&] { return desktop.Shows(false); }, kTurn))
        << "not shown unprotected within a second of the kill";
    const auto off = std::chrono::steady_clock::now();
    EXPECT_TRUE(desktop.Panel().contains("Computer protection: Off")) << desktop.Panel().toStdString();
    ASSERT_FALSE(panel.isNull());
    EXPECT_EQ(panel->Switch()->GetCheck(), 0);
    // (The main user interface's table holds no text of the agent's rows here.)
    EXPECT_EQ(panel->RowButton(QuickPanel::kProtection)->text(), desktop.context.Text(142));
    const QImage shown = page_testing::Render(panel);
    EXPECT_EQ(page_testing::ColourAt(shown, 3, 20), kRed);
    page_testing::SaveScreenshot(shown, "tray-quick-panel-file-filter-ended");
    // Still connected: it is the protection that is off, not the service that is away.
    EXPECT_TRUE(desktop.gui.IsReported());

    // The service starts the daemon again after its pause and connects to it: protected
    // again, and judging opens as before.
    ASSERT_TRUE(PumpUntil([&] { return desktop.Shows(true); }, std::chrono::seconds(30)))
        << ServiceLog();
    const auto on = std::chrono::steady_clock::now();
    EXPECT_TRUE(desktop.Panel().contains("Computer protection: On")) << desktop.Panel().toStdString();
    if (panel) EXPECT_EQ(panel->Switch()->GetCheck(), 1);
    EXPECT_NE(daemon(), killed);
    EXPECT_TRUE(PumpUntil(refuses, std::chrono::seconds(10))) << ServiceLog();
    const auto ms = [&](auto when) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(when - at).count();
    };
    std::cout << "vfsflt killed: shown unprotected after " << ms(off) << " ms, protected again after "
              << ms(on) << " ms\n";
}

}  // namespace
