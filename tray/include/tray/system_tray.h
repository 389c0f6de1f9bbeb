// The tray agent's core: the notification icon in the state's colours, the quick panel on a
// right click, Velnor.Gui on a left click, and the prompts for service events: threat and
// blocked-site alerts one at a time (one per detected path or site), a prompt per arrived
// removable drive one after another, remote messages, and the removable-drive scan of the
// main user interface. With notifications off the service's events show nothing.
//
// Every prompt is queued and shown without a modal loop, so a prompt that waits for the user
// never holds back the events behind it.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#include <deque>
#include <map>

#include "tray/desktop_notifier.h"
#include "tray/tray_context.h"
#include "tray/tray_dialogs.h"

namespace Velnor::Tray {

class SystemTray : public QObject, public Kestrin::UI::ServiceEventReceiver {
    Q_OBJECT

  public:
    enum IconState : int { kIconProtected = 132, kIconProtectionOff = 133, kIconNotificationsOff = 134 };

    explicit SystemTray(TrayContext& context, QObject* parent = nullptr);
    ~SystemTray() override;

    QSystemTrayIcon& Icon() noexcept { return icon_; }
    // The resource number of the icon that shows the state.
    int IconStateShown() const noexcept { return icon_state_; }

    // What the icon's clicks do.
    void OnActivated(QSystemTrayIcon::ActivationReason reason);
    void OpenPanel(QPoint pointer);
    void ShowDisableProtection();

    // Alerts go to the desktop's notification service from now on instead of windows (for
    // desktops where windows cannot place themselves).
    void UseDesktopNotifications(QDBusConnection connection);
    // The drive whose prompt is shown as a notification (empty when none).
    const QString& NotifiedDrive() const noexcept { return notified_drive_; }
    // The notification service's id for it, once the service answered; else 0.
    uint32_t DriveNotificationId() const noexcept { return drive_notification_id_; }
    // The alert shown as a notification, or -1.
    int64_t NotifiedAlert() const noexcept { return notified_alert_; }
    // The notification service's id for it, once the service answered; else 0.
    uint32_t NotificationId() const noexcept { return notification_id_; }

    QuickPanel* Panel() const { return panel_; }
    VirusAlertDialog* Alert() const { return alert_; }
    DisableProtectionDialog* DisableDialog() const { return disable_; }
    RemovableDiskDialog* DrivePrompt() const { return drive_prompt_; }
    QMessageBox* RemoteMessage() const { return remote_message_; }
    const std::map<int64_t, TrayAlert>& QueuedAlerts() const noexcept { return alerts_; }
    size_t QueuedDrives() const noexcept { return drives_.size(); }

    void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) override;

  private:
    void RefreshIcon();
    void QueueAlert(TrayAlert alert);
    void ShowNextAlert();
    void OnAlertClosed(int64_t alert_id, bool close_all);
    void ShowNextDrive();
    void NotifyDrive(QString drive);
    // The drive's notification ended (answered, closed, or timed out: then closed by us).
    void EndDriveNotification(bool close);

    TrayContext& context_;
    QSystemTrayIcon icon_;
    int icon_state_ = 0;
    QPointer<QuickPanel> panel_;
    std::map<int64_t, TrayAlert> alerts_;
    int64_t next_alert_id_ = 0;
    QPointer<VirusAlertDialog> alert_;
    DesktopNotifier* notifier_ = nullptr;
    int64_t notified_alert_ = -1;
    uint32_t notification_id_ = 0;
    QPointer<DisableProtectionDialog> disable_;
    std::deque<QString> drives_;
    QPointer<RemovableDiskDialog> drive_prompt_;
    QString notified_drive_;
    bool drive_notified_ = false;
    uint32_t drive_notification_id_ = 0;
    uint64_t drive_notifications_ = 0;  // a reply for an earlier one is dropped
    QTimer drive_timer_;
    QPointer<QMessageBox> remote_message_;
};

// What the agent answers to --help.
QString TrayUsage();
// The whole program; returns its exit code.
int RunTrayAgent(int argc, char** argv);

}  // namespace Velnor::Tray
