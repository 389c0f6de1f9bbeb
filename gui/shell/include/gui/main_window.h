// The main window of the main user interface as far as the start-up needs it: the service
// state from the context, the page a command opens, and the scan requests of commands.
// The pages themselves come later; each page id shows a plain placeholder.
#pragma once

#include <QMap>

#include "gui/command_line.h"
#include "gui/gui_context.h"
#include "ui/qt/gui_dialog.h"

class QLabel;
class QStackedWidget;

namespace Velnor::Gui {

class MainWindow : public Kestrin::UI::GuiDialog {
    Q_OBJECT

  public:
    MainWindow(GuiContext& context, QWidget* parent = nullptr);

    // Acts on one command: sends its request, if it has one, and shows its page. Called
    // once for the program's own command line and once for each forwarded one.
    void Act(const CommandLine& command);
    void ShowPage(int page_id);
    int CurrentPage() const noexcept { return current_page_; }

  private:
    void Refresh();
    QString Text(int id, const char* fallback) const;

    GuiContext& context_;
    QLabel* headline_ = nullptr;
    QLabel* details_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    QMap<int, int> page_index_;
    int current_page_ = 0;
};

}  // namespace Velnor::Gui
