#include "gui/pages/settings_password.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>

#include "gui/pages/guarded_change.h"
#include "ui/widgets/buttons.h"

namespace Velnor::Gui {

namespace {

void Inform(QWidget* parent, const QString& text, const QString& caption) {
    QMessageBox::information(parent, caption, text);
}

QLineEdit* PasswordEdit(QWidget* parent, const char* id, QRect place) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(id);
    edit->setEchoMode(QLineEdit::Password);
    edit->setGeometry(place);
    return edit;
}

Kestrin::UI::BasicButton* DialogButton(QWidget* parent, const char* id, const QString& text,
                                       QRect place) {
    auto* button = new Kestrin::UI::BasicButton(parent);
    button->setObjectName(id);
    button->setText(text);
    button->setGeometry(place);
    return button;
}

// The question went unanswered because the service is away (a request the connection
// dropped completes empty).
bool LostWithConnection(const GuiContext& context, const ServiceResponse& reply) {
    return reply.Kind == ServiceResponseKind{0} && !context.IsReported();
}

// The title and the line under it, as both password dialogs draw them.
void DrawHeading(QPainter& painter, const QFont& base, const QString& title, const QString& line,
                 int width, int height) {
    painter.fillRect(QRect(0, 0, width, height), Qt::white);
    painter.setPen(QColor::fromRgba(0xFF666666));
    QFont heading = base;
    heading.setPixelSize(12);
    heading.setBold(true);
    painter.setFont(heading);
    painter.drawText(QPoint(45, 20 + QFontMetrics(heading).ascent()), title);
    QFont body = base;
    body.setPixelSize(9);
    painter.setFont(body);
    painter.drawText(QPoint(45, 60 + QFontMetrics(body).ascent()), line);
}

}  // namespace

SettingsPasswordDialog::SettingsPasswordDialog(GuiContext& context, QWidget* parent)
    : GuiDialog(context.Bridge(), kDialogId, parent), context_(context) {
    setObjectName("SettingsPasswordDialog");
    setWindowTitle(Text(716));
    resize(400, 170);
    password_ = PasswordEdit(this, "714", QRect(45, 90, 310, 24));
    auto* ok = DialogButton(this, "712", "OK", QRect(195, 128, 75, 26));
    auto* cancel = DialogButton(this, "713", "Cancel", QRect(280, 128, 75, 26));
    connect(ok, &QAbstractButton::clicked, this, &SettingsPasswordDialog::OnOk);
    connect(cancel, &QAbstractButton::clicked, this, &QDialog::reject);
    tell = Inform;
}

int SettingsPasswordDialog::exec() {
    if (dismiss_next_.exchange(false)) return QDialog::Rejected;
    return GuiDialog::exec();
}

void SettingsPasswordDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Enter checks the password only from the field, and the focus stays there.
        if (focusWidget() == password_) OnOk();
        password_->setFocus();
        event->accept();
        return;
    }
    GuiDialog::keyPressEvent(event);
}

void SettingsPasswordDialog::OnOk() {
    const QString typed = password_->text();
    if (typed.isEmpty()) {
        tell(this, Text(715), Text(716));
        return;
    }
    if (asking_) return;
    // Only the service can tell: without it the question would wait, unanswered, until it
    // is back.
    if (!context_.IsReported()) {
        tell(this, context_.NotConnectedText(), Text(716));
        return;
    }
    asking_ = true;
    context_.VerifySettingsPassword(typed, this)->Then([this](const ServiceResponse& reply) {
        asking_ = false;
        if (GuiContext::PasswordAccepted(reply)) {
            accept();
            return;
        }
        // No answer because the connection broke: the password is not known to be wrong.
        tell(this, LostWithConnection(context_, reply) ? context_.NotConnectedText() : Text(718),
             Text(716));
    });
}

void SettingsPasswordDialog::Draw(int, QPainter& painter, int width, int height) {
    DrawHeading(painter, font(), Text(716), Text(717), width, height);
    // Under the prompt, in the same font: a new user learns where the password is given.
    QFont body = font();
    body.setPixelSize(9);
    painter.setFont(body);
    painter.drawText(QRect(45, 73, width - 90, QFontMetrics(body).height()),
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, Text(kWhereToFindIt));
}

// ---- Changing the password ------------------------------------------------------------------

SettingsPasswordChangeDialog::SettingsPasswordChangeDialog(GuiContext& context, QWidget* parent)
    : GuiDialog(context.Bridge(), 0, parent), context_(context), tell(Inform) {
    setObjectName("SettingsPasswordChangeDialog");
    setWindowTitle(TextOf(716));
    resize(400, 230);
    const struct {
        int text;
        const char* id;
        QLineEdit** field;
    } rows[] = {{kCurrentLabel, "current", &current_}, {kNewLabel, "new", &new_},
                {kAgainLabel, "again", &again_}};
    int y = 88;
    for (const auto& row : rows) {
        auto* label = new QLabel(TextOf(row.text), this);
        label->setGeometry(45, y, 150, 24);
        *row.field = PasswordEdit(this, row.id, QRect(195, y, 160, 24));
        y += 32;
    }
    auto* ok = DialogButton(this, "ok", "OK", QRect(195, y + 6, 75, 26));
    auto* cancel = DialogButton(this, "cancel", "Cancel", QRect(280, y + 6, 75, 26));
    connect(ok, &QAbstractButton::clicked, this, &SettingsPasswordChangeDialog::OnOk);
    connect(cancel, &QAbstractButton::clicked, this, &QDialog::reject);
}

void SettingsPasswordChangeDialog::OnOk() {
    const QString caption = TextOf(716);
    if (current_->text().isEmpty() || new_->text().isEmpty()) {
        tell(this, TextOf(715), caption);
        return;
    }
    if (new_->text() != again_->text()) {
        tell(this, TextOf(kMismatch), caption);
        return;
    }
    if (asking_) return;
    if (!context_.IsReported()) {
        tell(this, context_.NotConnectedText(), caption);
        return;
    }
    asking_ = true;
    const QString chosen = new_->text();
    context_.VerifySettingsPassword(current_->text(), this)->Then([this, chosen, caption](const ServiceResponse& reply) {
        if (!GuiContext::PasswordAccepted(reply)) {
            asking_ = false;
            tell(this, LostWithConnection(context_, reply) ? context_.NotConnectedText() : TextOf(718),
                 caption);
            return;
        }
        Store(chosen);
    });
}

void SettingsPasswordChangeDialog::Store(const QString& password) {
    ServiceUserPassword stored;
    stored.Password = password.toStdU16String();
    GuardedChange change;
    change.change = ServiceRequest::Make<ServiceRequestKind::SetSettingsPassword>(stored);
    // Read back: the service now takes the new password.
    change.read_back = ServiceRequest::Make<ServiceRequestKind::VerifySettingsPassword>(stored);
    change.applied = [](const ServiceResponse& reply) { return GuiContext::PasswordAccepted(reply); };
    change.done = [this](bool made) {
        asking_ = false;
        if (!made) return;
        tell(this, TextOf(kChanged), TextOf(716));
        accept();
    };
    SendGuardedChange(*this, context_, std::move(change));
}

void SettingsPasswordChangeDialog::Draw(int, QPainter& painter, int width, int height) {
    DrawHeading(painter, font(), TextOf(716), TextOf(kChangeHint), width, height);
}

}  // namespace Velnor::Gui
