#include "tray/desktop_notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QVariantMap>

#include "tray/tray_context.h"

namespace Velnor::Tray {

namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";

}  // namespace

DesktopNotifier::DesktopNotifier(QDBusConnection connection, QObject* parent)
    : QObject(parent), connection_(std::move(connection)) {
    connection_.connect(kService, kPath, kInterface, "ActionInvoked", this,
                        SLOT(OnActionInvoked(uint,QString)));
    connection_.connect(kService, kPath, kInterface, "NotificationClosed", this,
                        SLOT(OnClosed(uint,uint)));
}

void DesktopNotifier::Show(const QString& summary, const QString& body, const QStringList& actions,
                           int timeout_ms, std::function<void(uint32_t id)> shown) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    call << QString(kProductName) << uint32_t(0) << QString() << summary << body << actions
         << QVariantMap{{"urgency", QVariant::fromValue(uchar(2))}} << int32_t(timeout_ms);
    auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [shown = std::move(shown)](QDBusPendingCallWatcher* call) {
                const QDBusPendingReply<uint32_t> reply = *call;
                if (!reply.isError()) shown(reply.value());
                call->deleteLater();
            });
}

void DesktopNotifier::Close(uint32_t id) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification");
    call << id;
    connection_.asyncCall(call);
}

void DesktopNotifier::OnActionInvoked(uint id, const QString& action) { emit actionInvoked(id, action); }

void DesktopNotifier::OnClosed(uint id, uint) { emit closed(id); }

bool WindowsCannotPlaceThemselves() {
    return QGuiApplication::platformName().startsWith("wayland");
}

}  // namespace Velnor::Tray
