// The settings password: the one password the service keeps (the setting "pass", with its
// default until an administrator sets another). No window keeps or compares it: the service
// checks a typed password (request 107) and stores a new one (request 44, privileged).
//
// - SettingsPasswordDialog (711) asks for it: after a refused stop, and at the first change
//   of each run of the settings window.
// - SettingsPasswordChangeDialog sets a new one: it asks for the current password first
//   (checked by the service), then stores the new one and reads it back by checking it.
// User-interface thread only.
#pragma once

#include <QString>

#include <atomic>
#include <functional>

#include "gui/gui_context.h"
#include "ui/qt/gui_dialog.h"

class QLineEdit;

namespace Velnor::Gui {

// The settings password dialog (711): accepted when the service says the typed text is
// the settings password.
class SettingsPasswordDialog : public Kestrin::UI::GuiDialog {
    Q_OBJECT
  public:
    static constexpr int kDialogId = 711;
    // The program's own line under the prompt: where a new user finds the password.
    static constexpr int kWhereToFindIt = 9040;
    SettingsPasswordDialog(GuiContext& context, QWidget* parent = nullptr);
    void Draw(int frame, QPainter& painter, int width, int height) override;

    // The next dialog that opens closes at once (set after a password was accepted
    // elsewhere for the same occasion); CancelDismiss ends the occasion.
    static void DismissNext() { dismiss_next_.store(true); }
    static void CancelDismiss() { dismiss_next_.store(false); }

    QLineEdit* PasswordField() const { return password_; }
    // Asks the service; the dialog closes with Accepted when it says yes.
    void OnOk();
    std::function<void(QWidget* parent, const QString& text, const QString& caption)> tell;

  public slots:
    int exec() override;

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QString Text(int id) const { return context_.Resources().LoadString(id); }

    GuiContext& context_;
    QLineEdit* password_ = nullptr;
    bool asking_ = false;
    static inline std::atomic<bool> dismiss_next_{false};
};

// Sets the settings password: the current one, the new one twice. OK checks the current
// password (request 107), stores the new one (request 44) and reads it back (request 107
// with the new one); the dialog closes once the service holds it. A refusal (no
// administrator) shows its message and leaves the dialog open.
class SettingsPasswordChangeDialog : public Kestrin::UI::GuiDialog {
    Q_OBJECT
  public:
    // Texts of the dialog (the program's own, from 9011).
    enum Text : int {
        kChangeHint = 9011, kChangeButton = 9012, kCurrentLabel = 9013, kNewLabel = 9014,
        kAgainLabel = 9015, kMismatch = 9016, kChanged = 9017,
    };
    SettingsPasswordChangeDialog(GuiContext& context, QWidget* parent = nullptr);
    void Draw(int frame, QPainter& painter, int width, int height) override;

    QLineEdit* CurrentField() const { return current_; }
    QLineEdit* NewField() const { return new_; }
    QLineEdit* AgainField() const { return again_; }
    void OnOk();
    // Messages (tests replace it).
    std::function<void(QWidget* parent, const QString& text, const QString& caption)> tell;

  private:
    QString TextOf(int id) const { return context_.Resources().LoadString(id); }
    void Store(const QString& password);

    GuiContext& context_;
    QLineEdit* current_ = nullptr;
    QLineEdit* new_ = nullptr;
    QLineEdit* again_ = nullptr;
    bool asking_ = false;
};

}  // namespace Velnor::Gui
