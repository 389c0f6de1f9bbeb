// The choice of the home page's four favourite pages: one row per page of the registry
// (name, path from the home page, description) with a check box; OK with exactly four
// ticked stores them, in row order, in the favourites file (gui_config.h).
#pragma once

#include <QString>

#include <functional>

#include "gui/gui_context.h"
#include "gui/pages/gui_config.h"
#include "ui/widgets/dialog.h"

class QTableWidget;

namespace Velnor::Gui {

class FavoritesDialog : public Kestrin::UI::AdvancedDialog {
    Q_OBJECT
  public:
    static constexpr int kDialogId = 554;
    // The message for any other number of ticked rows, as the product words it.
    static constexpr char kChooseFour[] = "4 tane kısayol seçmelisiniz";

    FavoritesDialog(GuiContext& context, QString config_path = GuiConfig::FilePath(),
                    QWidget* parent = nullptr);
    void Draw(int frame, QPainter& painter, int width, int height) override;

    QTableWidget* List() const { return list_; }
    // The page path of a registered page: the names from the start page down to it.
    QString PagePath(int dialog_id) const;
    void OnOk();
    std::function<void(QWidget* parent, const QString& text)> tell;

  private:
    GuiContext& context_;
    QString config_path_;
    QTableWidget* list_ = nullptr;
};

}  // namespace Velnor::Gui
