#include "ui/widgets/list_control.h"

#include <QComboBox>
#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>

namespace Kestrin::UI {
namespace {

// The chooser: a drop-down list of the choices with the first one selected. Choosing an
// entry, the selected one included, triggers its action.
class ChooserDelegate : public QStyledItemDelegate {
  public:
    explicit ChooserDelegate(AdvancedListCtrl* list) : QStyledItemDelegate(list), list_(list) {}

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&,
                          const QModelIndex&) const override {
        auto* chooser = new QComboBox(parent);
        const QList<QAction*> choices = list_->Choices();
        for (QAction* action : choices) chooser->addItem(action->text());
        chooser->setCurrentIndex(0);
        QPointer<AdvancedListCtrl> list = list_;
        QObject::connect(chooser, &QComboBox::activated, chooser, [list](int position) {
            if (!list) return;
            const QList<QAction*> current = list->Choices();
            if (position >= 0 && position < current.size()) current[position]->trigger();
        });
        return chooser;
    }
    // The chooser shows the choices, not the cell's value.
    void setEditorData(QWidget*, const QModelIndex&) const override {}
    void setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const override {}

  private:
    AdvancedListCtrl* list_;
};

}  // namespace

AdvancedListCtrl::AdvancedListCtrl(QWidget* parent) : QTableView(parent) {
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    verticalHeader()->hide();
    setItemDelegateForColumn(kChooserColumn, new ChooserDelegate(this));
}

void AdvancedListCtrl::SetMenu(QMenu* menu) { menu_ = menu; }

QList<QAction*> AdvancedListCtrl::Choices() const {
    if (!menu_) return {};
    for (QAction* action : menu_->actions()) {
        if (action->menu()) return action->menu()->actions();
    }
    return {};
}

QWidget* AdvancedListCtrl::Chooser() const {
    return chooser_index_.isValid() ? indexWidget(chooser_index_) : nullptr;
}

void AdvancedListCtrl::mousePressEvent(QMouseEvent* event) {
    // Outside every row and column the click is swallowed: the selection stays.
    const QModelIndex hit = indexAt(event->position().toPoint());
    if (!hit.isValid()) {
        event->accept();
        return;
    }
    QTableView::mousePressEvent(event);
    clicked_row_ = hit.row();
    if (!menu_ || !model() || model()->columnCount() <= kChooserColumn) return;
    const QModelIndex cell = model()->index(hit.row(), kChooserColumn);
    if (chooser_index_.isValid() && chooser_index_ != cell) closePersistentEditor(chooser_index_);
    if (chooser_index_ != cell || !Chooser()) openPersistentEditor(cell);
    chooser_index_ = cell;
    if (auto* chooser = qobject_cast<QComboBox*>(Chooser())) chooser->setCurrentIndex(0);
}

}  // namespace Kestrin::UI
