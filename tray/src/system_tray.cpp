#include "tray/system_tray.h"

#include <unistd.h>

#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QPainter>

#include "ui/connector/service_connector.h"
#include "ui/qt/desktop_program.h"
#include "ui/qt/single_instance.h"

namespace Velnor::Tray {

namespace {

// The icon drawn from its resource image at the sizes a notification area asks for.
QIcon StateIcon(int id) {
    Kestrin::UI::ResourceImage image;
    if (!image.Load(id)) return {};
    QIcon icon;
    for (int size : {16, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        image.Draw(painter, QRectF(0, 0, size, size));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

constexpr ServiceEventKind kPromptEvents[] = {
    ServiceEventKind::FileEnd, ServiceEventKind::HardwareChanged, ServiceEventKind::SiteBlocked,
    ServiceEventKind::ShowRemoteMessage, ServiceEventKind::AskScanRemovableDrives,
};
constexpr int32_t kRealTimeScan = 2;
constexpr int32_t kDriveArrived = 1;

}  // namespace

SystemTray::SystemTray(TrayContext& context, QObject* parent) : QObject(parent), context_(context) {
    connect(&icon_, &QSystemTrayIcon::activated, this, &SystemTray::OnActivated);
    connect(&context_, &TrayContext::stateChanged, this, &SystemTray::RefreshIcon);
    for (ServiceEventKind kind : kPromptEvents)
        context_.Bridge().Subscribe(static_cast<int32_t>(kind), this);
    RefreshIcon();
}

SystemTray::~SystemTray() {
    context_.Bridge().Unsubscribe(this);
    for (QWidget* window : std::initializer_list<QWidget*>{panel_, alert_, disable_, drive_prompt_,
                                                          remote_message_})
        delete window;
    // Windows closed earlier and not yet deleted go now, while the bridge they leave is there.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void SystemTray::RefreshIcon() {
    const ServiceState& state = context_.State();
    // Not connected, the switches read off: the icon shows an unprotected machine, and its
    // tip says why.
    const int wanted = !state.AllProtectionOn()       ? kIconProtectionOff
                       : state.NotificationsDisabled ? kIconNotificationsOff
                                                     : kIconProtected;
    const QString tip = context_.IsReported()
                            ? QString(kProductName)
                            : QString("%1\n%2").arg(kProductName, context_.Text(kNotConnectedText));
    if (icon_.toolTip() != tip) icon_.setToolTip(tip);
    if (wanted == icon_state_) return;
    icon_state_ = wanted;
    icon_.setIcon(StateIcon(wanted));
}

void SystemTray::OnActivated(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
        case QSystemTrayIcon::Context:
            OpenPanel(QCursor::pos());
            break;
        case QSystemTrayIcon::Trigger:
        case QSystemTrayIcon::DoubleClick:
            // A second start is forwarded to the running one, which shows itself.
            context_.StartGui();
            break;
        default:
            break;
    }
}

void SystemTray::OpenPanel(QPoint pointer) {
    delete panel_;
    panel_ = new QuickPanel(context_);
    connect(panel_, &QuickPanel::disableProtectionRequested, this, &SystemTray::ShowDisableProtection);
    panel_->PlaceAt(pointer);
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}

void SystemTray::ShowDisableProtection() {
    if (disable_) {
        // Asked again: a minimised dialog comes back, not just to the top of the stack.
        disable_->setWindowState(disable_->windowState() & ~Qt::WindowMinimized);
        disable_->show();
        disable_->raise();
        disable_->activateWindow();
        return;
    }
    disable_ = new DisableProtectionDialog(context_);
    disable_->show();
    disable_->activateWindow();
}

void SystemTray::OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) {
    if (context_.State().NotificationsDisabled) return;
    switch (static_cast<ServiceEventKind>(kind)) {
        case ServiceEventKind::FileEnd: {
            auto* file = dynamic_cast<ServiceFileEndEventArgument*>(argument);
            if (!file || file->Type != kRealTimeScan || !file->IsInfected) return;
            for (const auto& [id, queued] : alerts_)
                if (queued.Kind == TrayAlert::kFileThreat && queued.FilePath == file->Path) return;
            QueueAlert({file->ThreatName, file->Path, file->Action, TrayAlert::kFileThreat, {}});
            break;
        }
        case ServiceEventKind::SiteBlocked: {
            auto* site = dynamic_cast<ServiceSiteAddressBlockEventArguments*>(argument);
            if (!site) return;
            for (const auto& [id, queued] : alerts_)
                if (queued.Kind == TrayAlert::kBlockedSite && queued.SiteAddress == site->Address) return;
            QueueAlert({{}, {}, 0, TrayAlert::kBlockedSite, site->Address});
            break;
        }
        case ServiceEventKind::HardwareChanged: {
            auto* change = dynamic_cast<ServiceHardwareChangedEventArgument*>(argument);
            if (!change) return;
            for (const HardwareChangeEntry& drive : change->Drives)
                if (drive.State == kDriveArrived) drives_.push_back(QString::fromStdU16String(drive.RootPath));
            ShowNextDrive();
            break;
        }
        case ServiceEventKind::ShowRemoteMessage: {
            auto* message = dynamic_cast<ShowRemoteMessageEventArguments*>(argument);
            if (!message || message->Message.empty()) return;
            auto* box = new QMessageBox(QMessageBox::NoIcon, kProductName,
                                        QString::fromStdU16String(message->Message), QMessageBox::Ok);
            // The text is shown as it is: markup from outside is never interpreted.
            box->setTextFormat(Qt::PlainText);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setWindowFlag(Qt::WindowStaysOnTopHint);
            box->setModal(false);
            box->show();
            remote_message_ = box;
            break;
        }
        case ServiceEventKind::AskScanRemovableDrives:
            context_.StartGui({"scanRemovableDrives"});
            break;
        default:
            break;
    }
}

void SystemTray::QueueAlert(TrayAlert alert) {
    alerts_.emplace(next_alert_id_++, std::move(alert));
    ShowNextAlert();
}

void SystemTray::UseDesktopNotifications(QDBusConnection connection) {
    notifier_ = new DesktopNotifier(std::move(connection), this);
    connect(notifier_, &DesktopNotifier::closed, this, [this](uint32_t id) {
        if (notified_alert_ >= 0 && id == notification_id_) OnAlertClosed(notified_alert_, false);
        if (drive_notified_ && id == drive_notification_id_) EndDriveNotification(false);
    });
    connect(notifier_, &DesktopNotifier::actionInvoked, this, [this](uint32_t id, const QString& action) {
        if (notified_alert_ >= 0 && id == notification_id_ && action == "close-all")
            OnAlertClosed(notified_alert_, true);
        if (drive_notified_ && id == drive_notification_id_) {
            if (action == "scan") StartDriveScan(context_, notified_drive_, std::nullopt);
            if (action == "scan" || action == "skip") EndDriveNotification(true);
        }
    });
    // The prompt closes itself after its ten seconds even where the notification service
    // keeps notifications until they are closed.
    drive_timer_.setSingleShot(true);
    drive_timer_.setInterval(RemovableDiskDialog::kTicksToClose * 1000);
    connect(&drive_timer_, &QTimer::timeout, this, [this] { EndDriveNotification(true); });
}

void SystemTray::ShowNextAlert() {
    if (alerts_.empty() || alert_ || notified_alert_ >= 0) return;
    if (notifier_) {
        const auto& [id, alert] = *alerts_.begin();
        const AlertTexts texts = MakeAlertTexts(context_, alert);
        QStringList lines{texts.Action, texts.Name};
        if (!texts.Path.isEmpty()) lines << texts.Path;
        notified_alert_ = id;
        const int64_t alert_id = id;
        notifier_->Show(context_.Text(168), lines.join('\n'), {"close-all", "Close All"},
                        context_.State().AlertTimeoutCount != 0 ? 30000 : 0,
                        [this, alert_id](uint32_t notification) {
                            if (notified_alert_ == alert_id) notification_id_ = notification;
                        });
        return;
    }
    const auto& [id, alert] = *alerts_.begin();
    alert_ = new VirusAlertDialog(context_, id, alert);
    connect(alert_, &VirusAlertDialog::alertClosed, this, &SystemTray::OnAlertClosed,
            Qt::QueuedConnection);
    alert_->show();
}

void SystemTray::OnAlertClosed(int64_t alert_id, bool close_all) {
    if (close_all)
        alerts_.clear();
    else
        alerts_.erase(alert_id);
    if (alert_) {
        alert_->close();
        alert_ = nullptr;
    }
    notified_alert_ = -1;
    notification_id_ = 0;
    ShowNextAlert();
}

void SystemTray::ShowNextDrive() {
    if (drive_prompt_ || drive_notified_ || drives_.empty()) return;
    if (notifier_) {
        QString drive = drives_.front();
        drives_.pop_front();
        NotifyDrive(std::move(drive));
        return;
    }
    drive_prompt_ = new RemovableDiskDialog(context_, drives_.front());
    drives_.pop_front();
    connect(drive_prompt_, &QDialog::finished, this, [this] {
        drive_prompt_ = nullptr;
        ShowNextDrive();
    }, Qt::QueuedConnection);
    drive_prompt_->show();
}

void SystemTray::NotifyDrive(QString drive) {
    notified_drive_ = std::move(drive);
    drive_notified_ = true;
    drive_notification_id_ = 0;
    const uint64_t serial = ++drive_notifications_;
    // The drive's name goes into the summary, which notification services show as plain text.
    auto line = [this](int id) { return context_.Text(id).simplified(); };
    const QString summary = line(171).replace("%s", notified_drive_);
    notifier_->Show(summary, line(172), {"scan", context_.Text(173), "skip", context_.Text(174)},
                    RemovableDiskDialog::kTicksToClose * 1000, [this, serial](uint32_t id) {
                        if (serial != drive_notifications_ || !drive_notified_) {
                            notifier_->Close(id);
                            return;
                        }
                        drive_notification_id_ = id;
                    });
    drive_timer_.start();
}

void SystemTray::EndDriveNotification(bool close) {
    drive_timer_.stop();
    if (close && drive_notification_id_ != 0) notifier_->Close(drive_notification_id_);
    notified_drive_.clear();
    drive_notified_ = false;
    drive_notification_id_ = 0;
    ShowNextDrive();
}

QString TrayUsage() {
    return QStringLiteral(
               "Usage: %1 [-h | --help]\n"
               "The notification-area agent of %2 for this desktop session: the icon that\n"
               "shows the protection state, its quick panel, and the alerts and prompts for\n"
               "threats, blocked sites and plugged-in drives. One agent runs per user and\n"
               "session; a second start ends at once. It takes no command.\n\n"
               "Options:\n  -h, --help\n      show this text and end\n")
        .arg(kProgramName, kProductName);
}

int RunTrayAgent(int argc, char** argv) {
    Kestrin::UI::DesktopStart start = Kestrin::UI::StartDesktopProgram(
        argc, argv, {kProgramName, TrayUsage, "No desktop session to show the icon in", "the agent's lock"});
    if (!start.app) return start.exitCode;
    QApplication& app = *start.app;
    app.setQuitOnLastWindowClosed(false);
    // One agent per user and desktop session; the lock is held until the process ends.
    const int lock = Kestrin::UI::ClaimTrayAgentLock(start.folder);
    if (lock < 0) return 0;  // the session's agent runs already

    auto resources = Kestrin::UI::LoadProgramResources(kProgramName, kResourceLibrary);
    if (!resources) {
        ::close(lock);
        return 1;
    }
    const QString program_folder = QCoreApplication::applicationDirPath();
    ServiceConnector connector;
    Kestrin::UI::ServiceEventBridge bridge(connector);
    TrayContext context(bridge, std::move(resources), program_folder);
    SystemTray tray(context);
    if (WindowsCannotPlaceThemselves()) tray.UseDesktopNotifications(QDBusConnection::sessionBus());
    // Connect first: registering the icon may wait on the desktop's notification host.
    connector.Start();
    tray.Icon().show();
    const int code = app.exec();
    ::close(lock);
    return code;
}

}  // namespace Velnor::Tray
