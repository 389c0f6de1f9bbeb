#include "gui/pages/manage_common.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

#include "gui/pages/scan_pages.h"
#include "ui/widgets/buttons.h"

namespace Velnor::Gui {

PagePrompts PagePrompts::Desktop() {
    PagePrompts prompts;
    // Files and folders alike, ticked in the tree of the places (a file dialog takes
    // either files or one folder).
    prompts.choose_paths = [](QWidget* parent) { return BrowseMultiFolder::Choose(parent); };
    prompts.choose_folder = [](QWidget* parent, const QString& title) {
        return QFileDialog::getExistingDirectory(parent, title);
    };
    prompts.confirm = [](QWidget* parent, const QString& text, const QString& caption) {
        return QMessageBox::question(parent, caption, text, QMessageBox::Yes | QMessageBox::No) ==
               QMessageBox::Yes;
    };
    prompts.warn = [](QWidget* parent, const QString& text) {
        QMessageBox::warning(parent, QString(), text);
    };
    return prompts;
}

QTableWidget* MakeReportList(QWidget* parent, const QRect& rect,
                             const std::vector<ListColumn>& columns, bool multiple_selection) {
    auto* list = new QTableWidget(0, static_cast<int>(columns.size()), parent);
    list->setGeometry(rect);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(multiple_selection ? QAbstractItemView::ExtendedSelection
                                              : QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->verticalHeader()->hide();
    list->setShowGrid(false);
    list->setWordWrap(false);
    list->horizontalHeader()->setHighlightSections(false);
    list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    list->verticalHeader()->setDefaultSectionSize(20);
    const int width = list->viewport()->width() > 0 && list->isVisible()
                          ? list->viewport()->width()
                          : rect.width() - 2 * list->frameWidth();
    for (size_t i = 0; i < columns.size(); ++i) {
        list->setHorizontalHeaderItem(static_cast<int>(i), new QTableWidgetItem(columns[i].title));
        list->setColumnWidth(static_cast<int>(i), static_cast<int>(width * columns[i].share));
    }
    return list;
}

void SetRowTexts(QTableWidget* list, int row, const QStringList& texts) {
    if (row >= list->rowCount()) list->setRowCount(row + 1);
    for (int column = 0; column < texts.size() && column < list->columnCount(); ++column)
        list->setItem(row, column, new QTableWidgetItem(texts[column]));
}

void FitColumnsToTexts(QTableWidget* list, int rest) {
    auto* view = static_cast<QAbstractItemView*>(list);
    QHeaderView* header = list->horizontalHeader();
    const int width = list->width() - 2 * list->frameWidth() -
                      list->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list);
    int left = width;
    for (int column = 0; column < list->columnCount(); ++column) {
        for (int row = 0; row < list->rowCount(); ++row)
            if (QTableWidgetItem* item = list->item(row, column)) item->setToolTip(item->text());
        if (column == rest) continue;
        const int need = std::max(view->sizeHintForColumn(column), header->sectionSizeHint(column));
        list->setColumnWidth(column, std::min(need, width / 4));
        left -= list->columnWidth(column);
    }
    list->setColumnWidth(rest, std::max(left, header->sectionSizeHint(rest)));
}

std::vector<int> SelectedRows(const QTableWidget* list) {
    std::set<int> rows;
    for (const QModelIndex& index : list->selectionModel()->selectedRows()) rows.insert(index.row());
    return {rows.begin(), rows.end()};
}

QRect Edges(int left, int top, int right, int bottom) {
    return QRect(left, top, right - left, bottom - top);
}

Kestrin::UI::BasicButton* MakePageButton(QWidget* parent, int id, const QString& text,
                                         uint32_t image, const QRect& rect) {
    auto* button = new Kestrin::UI::BasicButton(parent);
    button->setObjectName(QString::number(id));
    button->setText(text);
    if (image != 0) button->LoadImage(image);
    button->setGeometry(rect);
    return button;
}

void FitLineHeight(QLabel* label) {
    label->resize(label->width(), std::max(label->height(), label->sizeHint().height()));
}

WizardFrame WizardFrame::Make(QWidget* dialog, const QSize& page_size) {
    WizardFrame frame;
    auto* layout = new QVBoxLayout(dialog);
    frame.stack = new QStackedWidget(dialog);
    frame.stack->setFixedSize(page_size);
    layout->addWidget(frame.stack);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    frame.back = new QPushButton("< Back", dialog);
    frame.next = new QPushButton("Next >", dialog);
    frame.finish = new QPushButton("Finish", dialog);
    frame.cancel = new QPushButton("Cancel", dialog);
    for (QPushButton* button : {frame.back, frame.next, frame.finish, frame.cancel})
        buttons->addWidget(button);
    layout->addLayout(buttons);
    return frame;
}

void DrawFooterBand(QPainter& painter, int width, int height) {
    painter.fillRect(QRect(0, height - kFooterBandHeight, width, kFooterBandHeight),
                     QColor::fromRgba(kFooterBandColour));
}

}  // namespace Velnor::Gui

namespace Velnor::Gui {

ProcessingIndicator ProcessingIndicator::Make(QWidget* parent, int bar_id, int text_id) {
    ProcessingIndicator indicator;
    indicator.bar = new QProgressBar(parent);
    indicator.bar->setObjectName(QString::number(bar_id));
    indicator.bar->setGeometry(QRect(330, 185, 200, 15));
    indicator.bar->setRange(0, 0);  // marquee
    indicator.bar->setTextVisible(false);
    indicator.text = new QLabel("Processing...", parent);
    indicator.text->setObjectName(QString::number(text_id));
    indicator.text->setGeometry(QRect(330, 135, 200, 35));
    indicator.text->setAlignment(Qt::AlignCenter);
    return indicator;
}

void ProcessingIndicator::Show(bool on) const {
    bar->setVisible(on);
    text->setVisible(on);
}

bool ProcessingIndicator::IsShown() const { return !text->isHidden(); }

void ResetListRows(QTableWidget* list) {
    list->setRowCount(0);
    list->setUpdatesEnabled(true);
}

}  // namespace Velnor::Gui
