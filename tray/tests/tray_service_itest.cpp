// The tray agent against the real service program (tray_service_fixture.h): protection
// switched off for ten minutes from the quick panel (request 17, which only an administrator
// may send) turns the icon to its disabled state, and the service's event when protection is
// on again turns it back. The agent's connections are those of an ordinary user in the
// service's admin group. Outside that group the same actions are refused, and each shows the
// refusal: the panel's notification switch, the disable dialog (which stays open and usable)
// and the drive prompt's remembered choice.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>

#include "platform/testing/temp_folder.h"
#include "tray/system_tray.h"
#include "tray_service_fixture.h"
#include "ui/qt/guarded_change.h"

namespace {

using gui_test::ActingAs;
using namespace tray_service_testing;
using namespace Velnor::Tray;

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
    auto state = AskAsAnotherClient(ServiceRequest::MakeSimple(ServiceRequestKind::GetSystemInfo))
                     .ArgumentAs<ServiceSystemInfoResponse>();
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->ComputerProtection);

    // On again from the panel before the ten minutes are over: the service's event turns
    // the icon back.
    tray.OpenPanel(QPoint(400, 400));
    ASSERT_EQ(tray.Panel()->Switch()->GetCheck(), 0);
    tray.Panel()->Switch()->click();
    ASSERT_TRUE(PumpUntil([&] { return tray.IconStateShown() == SystemTray::kIconProtected; }))
        << "the icon did not come back";
    EXPECT_TRUE(context.State().AllProtectionOn());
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
