// The report list of the list pages with an in-place chooser: a click on a row places a
// drop-down list over the row's fourth column (column 3) offering the entries of the list's
// menu (the actions of its first submenu); choosing one triggers that action, whose owner
// then acts on the clicked row. A click outside every row and column changes nothing.
// User-interface thread only.
#pragma once

#include <QPointer>
#include <QStyledItemDelegate>
#include <QTableView>

class QMenu;

namespace Kestrin::UI {

class AdvancedListCtrl : public QTableView {
    Q_OBJECT
  public:
    static constexpr int kChooserColumn = 3;

    explicit AdvancedListCtrl(QWidget* parent = nullptr);

    // The menu stays the caller's; its first submenu's actions are the choices.
    void SetMenu(QMenu* menu);
    QMenu* Menu() const { return menu_; }
    // The last row clicked; -1 before the first click.
    int ClickedRow() const noexcept { return clicked_row_; }
    // The chooser over the clicked row, or null.
    QWidget* Chooser() const;
    // The choices offered (the first submenu's actions), empty without a menu.
    QList<QAction*> Choices() const;

  protected:
    void mousePressEvent(QMouseEvent* event) override;

  private:
    QPointer<QMenu> menu_;
    int clicked_row_ = -1;
    QPersistentModelIndex chooser_index_;
};

}  // namespace Kestrin::UI
