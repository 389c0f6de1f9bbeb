// Alerts as desktop notifications (org.freedesktop.Notifications) where windows cannot place
// themselves in a corner of the screen (Wayland). Calls never wait for the notification
// service: a missing or stalled service only means that no notification shows.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

#include <cstdint>
#include <functional>

namespace Velnor::Tray {

class DesktopNotifier : public QObject {
    Q_OBJECT

  public:
    explicit DesktopNotifier(QDBusConnection connection, QObject* parent = nullptr);

    // Shows a notification; actions are key/label pairs. timeout_ms 0: until closed. The
    // service's id for it reaches shown once the service answered.
    void Show(const QString& summary, const QString& body, const QStringList& actions,
              int timeout_ms, std::function<void(uint32_t id)> shown);
    // Asks the service to close the notification; it then reports it closed.
    void Close(uint32_t id);

  signals:
    void actionInvoked(uint32_t id, const QString& action);
    void closed(uint32_t id);

  private slots:
    void OnActionInvoked(uint id, const QString& action);
    void OnClosed(uint id, uint reason);

  private:
    QDBusConnection connection_;
};

// True where the desktop places windows itself (Wayland).
bool WindowsCannotPlaceThemselves();

}  // namespace Velnor::Tray
