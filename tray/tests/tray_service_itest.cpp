// The tray agent against the real service program, run through the service runner in a
// private VELNOR_ROOT and a network namespace of its own. The main window and the agent
// follow what the service reports within a second: a switch turned by another client, a
// page change in between, the service stopped (both show the machine unprotected and say
// it is not connected, a window opened meanwhile too) and started again; the home page
// shows the loaded signature set's date. Protection switched off for ten
// minutes from the quick panel (request 17, which only an administrator may send) turns the
// icon to its disabled state, and the service's event when protection is on again turns it
// back. The agent's connections are those of an ordinary user in the service's admin group.
// Outside that group the same actions are refused, and each shows the refusal: the panel's
// notification switch, the disable dialog (which stays open and usable) and the drive
// prompt's remembered choice.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <QApplication>
#include <QDateTime>

#include "gui/gui_context.h"
#include "gui/main_window.h"
#include "gui/pages/main_pages.h"
#include "gui/pages/notification_manager.h"
#include "support/page_bench.h"
#include "ui/qt/guarded_change.h"
#include "platform/testing/temp_folder.h"
#include "support/processes.h"
#include "support/service_access.h"
#include "tray/system_tray.h"
#include "ui/testing/offscreen_app.h"
#include "ui/testing/scripted_service.h"

namespace {

using gui_test::ActingAs;
using gui_test::ExecuteSql;

namespace fs = std::filesystem;
using namespace Velnor::Tray;
using ui_testing::PumpUntil;

const std::string kBin = VELNOR_BIN_DIR;
constexpr auto kServiceStart = std::chrono::seconds(120);
constexpr uid_t kNobody = 65534;
// The group the test makes the service's admin group; present on every Debian system.
constexpr const char* kAdminGroup = "users";

class TrayServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service";
        ui_testing::OffscreenApp();
        // The agent's user must reach the service's sockets below the root.
        ASSERT_EQ(::chmod(root_.Path().c_str(), 0755), 0);
        // Installed with the bundled signature set, so that protection is truly on.
        ASSERT_TRUE(gui_test::InstallService(kBin, root_.Path()));
        ASSERT_TRUE(ExecuteSql(root_.Path() + "/var/lib/VELNOR/Granite/Velnor.db",
                            std::string("INSERT INTO GlobalSettings (Key, Value) VALUES ('adminGroup', '") +
                                kAdminGroup + "')"));
        StartService();
    }
    void TearDown() override {
        gui_test::Stop(runner_);
        // The service stopped its daemons: nothing of it is left in the namespace.
        EXPECT_EQ(network_.EndLeftovers(), "") << "left running after the service stopped";
        if (HasFailure()) {
            std::ifstream in(root_.Path() + "/service.log");
            std::cerr << "service output:\n" << in.rdbuf() << "\n";
        }
    }

    void StartService() {
        ASSERT_TRUE(network_.Made()) << "no network namespace for the service: " << network_.Error();
        runner_ = gui_test::StartService(kBin, root_.Path(), network_, kServiceStart);
        ASSERT_GT(runner_, 0) << "the service or its network filter did not start";
    }
    std::string ServiceLog() {
        std::ifstream in(root_.Path() + "/service.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    testing_support::PrivateNetwork network_;
    ui_testing::ScopedRoot root_;
    pid_t runner_ = -1;
};

TEST_F(TrayServiceTest, QuickPanelDisablesProtectionAndTheServiceTurnsTheIconBack) {
    const group* admins = ::getgrnam(kAdminGroup);
    ASSERT_NE(admins, nullptr);
    ServiceConnector connector;
    Kestrin::UI::ServiceEventBridge bridge(connector);
    TrayContext context(bridge, Kestrin::UI::ResourceHandle::Load(QString::fromStdString(kBin) + "/" + kResourceLibrary),
                        QString::fromStdString(kBin));
    SystemTray tray(context);
    {
        ActingAs user(kNobody, admins->gr_gid);
        ASSERT_TRUE(user.Ok());
        connector.Start();
        ASSERT_TRUE(PumpUntil([&] { return connector.IsConnected(); }, kServiceStart));
    }
    ASSERT_TRUE(PumpUntil([&] { return tray.IconStateShown() == SystemTray::kIconProtected; }, kServiceStart))
        << "the service did not report all protection on";

    // The panel's switch asks to disable; the dialog's first choice is ten minutes.
    tray.OpenPanel(QPoint(400, 400));
    ASSERT_NE(tray.Panel(), nullptr);
    tray.Panel()->Switch()->click();
    ASSERT_TRUE(PumpUntil([&] { return tray.DisableDialog() != nullptr; }));
    ASSERT_EQ(tray.DisableDialog()->Choice()->currentIndex(), 0);
    tray.DisableDialog()->OkButton()->click();
    ASSERT_TRUE(PumpUntil([&] { return tray.IconStateShown() == SystemTray::kIconProtectionOff; }))
        << "the icon did not turn to the disabled state";
    EXPECT_FALSE(context.State().ComputerProtection);
    EXPECT_EQ(ServiceLog().find("refused"), std::string::npos) << "the agent's request was refused";

    // Another client sees protection off: the service did switch it.
    {
        ServiceConnector other;
        other.Start();
        ASSERT_TRUE(PumpUntil([&] { return other.IsConnected(); }));
        auto task = other.SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::GetSystemInfo));
        ASSERT_EQ(Kestrin::Concurrency::WaitHandle::WaitAny({task.Handle()->CompletionEvent()},
                                                           std::chrono::seconds(30)),
                  0);
        BinaryReader reader(task.Handle()->Result());
        ServiceResponse response;
        response.Deserialize(reader);
        auto state = response.ArgumentAs<ServiceSystemInfoResponse>();
        ASSERT_TRUE(state);
        EXPECT_FALSE(state->ComputerProtection);
    }

    // On again from the panel before the ten minutes are over: the service's event turns
    // the icon back.
    tray.OpenPanel(QPoint(400, 400));
    ASSERT_EQ(tray.Panel()->Switch()->GetCheck(), 0);
    tray.Panel()->Switch()->click();
    ASSERT_TRUE(PumpUntil([&] { return tray.IconStateShown() == SystemTray::kIconProtected; }))
        << "the icon did not come back";
    EXPECT_TRUE(context.State().AllProtectionOn());
}

// Another client of the service, as the command-line tool or a second desktop would be.
void AskAsAnotherClient(ServiceRequestKind kind) {
    ServiceConnector other;
    other.Start();
    ASSERT_TRUE(PumpUntil([&] { return other.IsConnected(); }));
    auto task = other.SendRequest(ServiceRequest::MakeSimple(kind));
    ASSERT_EQ(Kestrin::Concurrency::WaitHandle::WaitAny({task.Handle()->CompletionEvent()},
                                                       std::chrono::seconds(30)),
              0);
}

TEST_F(TrayServiceTest, TheWindowsAndTheAgentFollowTheServiceWithinASecond) {
    using namespace Velnor::Gui;
    constexpr auto kTurn = std::chrono::seconds(1);
    const QString bin = QString::fromStdString(kBin);
    ServiceConnector connector;
    Kestrin::UI::ServiceEventBridge bridge(connector);
    // Both programs in one process, whose two resource libraries would clash: both read the
    // main user interface's (the agent's text checked here has the same id and words).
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
    // The date of the signature set the service loaded (the bundled set's header names
    // none: the time its main file was put in place).
    struct stat set {};
    ASSERT_EQ(::stat((root_.Path() + "/var/lib/VELNOR/Granite/Signatures/gms.cdb").c_str(), &set), 0);
    EXPECT_EQ(home->UpdateLine().toStdString(),
              "Last update date : " + QDateTime::fromSecsSinceEpoch(set.st_mtime)
                                          .toLocalTime()
                                          .toString("dd.MM.yyyy HH:mm:ss")
                                          .toStdString());

    // Switched off and on by another client: the home page, after a change of page, and the
    // icon turn within a second of the request.
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "on again" : "off");
        const auto asked = std::chrono::steady_clock::now();
        AskAsAnotherClient(on ? ServiceRequestKind::EnableAllProtectionNotify
                              : ServiceRequestKind::DisableAllProtectionNotify);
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

int RefusalsShown() {
    int count = 0;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == Kestrin::UI::kAdministratorNeededName && window->isVisible())
            ++count;
    return count;
}

TEST_F(TrayServiceTest, AnOrdinaryUsersPrivilegedActionsShowTheRefusal) {
    // Velnor.Gui, which the drive prompt starts, is a stand-in here.
    testing_support::TempFolder programs;
    const std::string gui = programs.WriteFile(kGuiProgram, "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(::chmod(gui.c_str(), 0755), 0);
    ServiceConnector connector;
    Kestrin::UI::ServiceEventBridge bridge(connector);
    TrayContext context(bridge, Kestrin::UI::ResourceHandle::Load(QString::fromStdString(kBin) + "/" + kResourceLibrary),
                        QString::fromStdString(programs.Path()));
    SystemTray tray(context);
    {
        ActingAs user(kNobody, kNobody);  // not in the admin group
        ASSERT_TRUE(user.Ok());
        connector.Start();
        ASSERT_TRUE(PumpUntil([&] { return connector.IsConnected(); }, kServiceStart));
    }
    ASSERT_TRUE(PumpUntil([&] { return tray.IconStateShown() == SystemTray::kIconProtected; }, kServiceStart));
    const auto refused = [] {
        const bool shown = PumpUntil([] { return RefusalsShown() == 1; }, std::chrono::seconds(60));
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->objectName() == Kestrin::UI::kAdministratorNeededName) window->close();
        PumpUntil([] { return RefusalsShown() == 0; });
        return shown;
    };

    tray.OpenPanel(QPoint(400, 400));
    tray.Panel()->RowButton(QuickPanel::kNotifications)->click();
    EXPECT_TRUE(refused()) << "notifications off";
    EXPECT_FALSE(context.State().NotificationsDisabled);

    tray.ShowDisableProtection();
    DisableProtectionDialog* dialog = tray.DisableDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->OkButton()->click();
    EXPECT_TRUE(refused()) << "protection off";
    // The dialog stays, ready for another try or Cancel.
    ASSERT_EQ(tray.DisableDialog(), dialog);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(PumpUntil([&] { return dialog->OkButton()->isEnabled(); }));
    EXPECT_TRUE(context.State().AllProtectionOn());
    dialog->CancelButton()->click();

    // The drive prompt's box asked to remember the opposite of what the service keeps.
    auto kept = bridge.SendRequest(
        ServiceRequest::MakeSimple(ServiceRequestKind::GetRememberChoiceScanAllRemovableDrives));
    ASSERT_TRUE(PumpUntil([&] { return kept->IsCompleted(); }));
    auto choice = kept->Response().ArgumentAs<ServiceRememberChoiseScanAllRemovableDrives>();
    ASSERT_TRUE(choice);
    StartDriveScan(context, QString::fromStdString(programs.Path()), !choice->IsEnabled);
    EXPECT_TRUE(refused()) << "remembered choice";
    EXPECT_NE(ServiceLog().find("Request 71 refused: uid 65534"), std::string::npos) << ServiceLog();
}

}  // namespace
