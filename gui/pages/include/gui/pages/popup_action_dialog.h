// The small notification window of the main user interface: a title, a text, an image and
// an action link that asks the service to scan one path. It stands in the bottom-right
// corner of the screen's available area (beside the desktop's panels, never under them),
// above other windows. Its owner (the main window, the home page, the scan page) fills it
// and shows it; "X" hides it, and so does the service's reply to its scan request.
#pragma once

#include <QString>

#include "gui/gui_context.h"
#include "gui/pages/dialog_template.h"
#include "ui/qt/gui_dialog.h"

class QAbstractButton;

namespace Kestrin::UI {
class AdvancedImage;
class AdvancedText;
}  // namespace Kestrin::UI

namespace Velnor::Gui {

class LinkText;

class PopupActionDialog : public Kestrin::UI::GuiDialog {
    Q_OBJECT

  public:
    static constexpr int kDialogId = 179;
    enum Control : int {
        kCloseButton = 2,
        kImage = 1129,
        kTitle = 1130,
        kText = 1128,
        kNotificationsButton = 1160,
        kActionLink = 1226,
    };
    static const DialogTemplate& Template();

    PopupActionDialog(GuiContext& context, QWidget* owner);

    // What the dialog shows; an empty action text keeps the link hidden.
    void SetContent(const QString& title, const QString& text, uint32_t image,
                    const QString& path, const QString& action_text = {});
    const QString& Path() const noexcept { return path_; }

    Kestrin::UI::AdvancedText* TitleText() const noexcept { return title_; }
    Kestrin::UI::AdvancedText* BodyText() const noexcept { return text_; }
    LinkText* ActionLink() const noexcept { return action_; }

    // The action: asks the service to scan the path; the dialog hides when it answers.
    void OnAction();

    void Draw(int frame, QPainter& painter, int width, int height) override;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    Kestrin::UI::AdvancedImage* image_ = nullptr;
    Kestrin::UI::AdvancedText* title_ = nullptr;
    Kestrin::UI::AdvancedText* text_ = nullptr;
    LinkText* action_ = nullptr;
    QString path_;
};

}  // namespace Velnor::Gui
