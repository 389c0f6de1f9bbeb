#include "ui/qt/guarded_change.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <memory>

namespace Kestrin::UI {

void SendGuardedChange(ServiceEventBridge& bridge, QObject* guard,
                       const QString& message, GuardedChange change) {
    auto shared = std::make_shared<GuardedChange>(std::move(change));
    bridge.SendRequest(shared->change, guard);
    // Replies complete in the order the requests were sent: the read-back sees the state
    // after the change was made or refused.
    QPointer<QWidget> window(qobject_cast<QWidget*>(guard));
    bridge.SendRequest(shared->read_back, guard)->Then([shared, window, message](const ServiceResponse& reply) {
        if (reply.Kind == ServiceResponseKind{0}) {
            if (shared->done) shared->done(false);
            return;
        }
        if (shared->show) shared->show(reply);
        const bool made = shared->applied && shared->applied(reply);
        if (!made) {
            if (shared->restore) shared->restore(reply);
            ShowAdministratorNeeded(window, message);
        }
        if (shared->done) shared->done(made);
    });
}

void ShowAdministratorNeeded(QWidget* parent, const QString& text) {
    static QPointer<QMessageBox> showing;
    if (showing && showing->isVisible()) return;
    // The application's name is the product's title (set at start-up).
    auto* box = new QMessageBox(QMessageBox::Warning, QCoreApplication::applicationName(), text,
                                QMessageBox::Ok, parent);
    box->setObjectName(kAdministratorNeededName);
    box->setAttribute(Qt::WA_DeleteOnClose);
    showing = box;
    box->open();
}

}  // namespace Kestrin::UI
