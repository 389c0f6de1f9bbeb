#include "gui/pages/guarded_change.h"

#include <QMessageBox>
#include <QPointer>

#include <memory>

#include "gui/gui_context.h"
#include "ui/qt/gui_dialog.h"

namespace Velnor::Gui {

void SendGuardedChange(Kestrin::UI::GuiDialog& page, const GuiContext& context,
                       GuardedChange change) {
    auto shared = std::make_shared<GuardedChange>(std::move(change));
    page.SendRequest(shared->change);
    // Replies complete in the order the requests were sent: the read-back sees the state
    // after the change was made or refused.
    QPointer<Kestrin::UI::GuiDialog> window(&page);
    const QString message = context.Resources().LoadString(kAdministratorNeededText);
    page.SendRequest(shared->read_back)->Then([shared, window, message](const ServiceResponse& reply) {
        if (reply.Kind == ServiceResponseKind{0}) {
            if (shared->done) shared->done(false);
            return;
        }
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
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("VELNOR"), text,
                                QMessageBox::Ok, parent);
    box->setObjectName(kAdministratorNeededName);
    box->setAttribute(Qt::WA_DeleteOnClose);
    showing = box;
    box->open();
}

}  // namespace Velnor::Gui
