// What the managing pages share: the report list of the list pages, their footer band, and
// the prompts they show (file and folder choices, confirmations, warnings). The prompts are
// one replaceable set so that a test, or an embedding window, can answer them without a
// modal dialog.
#pragma once

#include <QRect>
#include <QString>
#include <QStringList>

#include <cstdint>

#include <functional>
#include <vector>

class QLabel;
class QPainter;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTableWidget;
class QWidget;

namespace Kestrin::UI {
class BasicButton;
}

namespace Velnor::Gui {

struct PagePrompts {
    // Files and folders to act on (several may be chosen); empty when cancelled.
    std::function<QStringList(QWidget* parent)> choose_paths;
    // One folder; empty when cancelled.
    std::function<QString(QWidget* parent, const QString& title)> choose_folder;
    // Yes/No question; true for Yes.
    std::function<bool(QWidget* parent, const QString& text, const QString& caption)> confirm;
    // A warning with an OK button.
    std::function<void(QWidget* parent, const QString& text)> warn;

    // The desktop's own dialogs.
    static PagePrompts Desktop();
};

struct ListColumn {
    QString title;
    double share;  // of the list's width
};

// A report list at the rectangle (96-dpi pixels): full-row selection, read-only, columns
// sized as shares of its width (truncated), no row numbers.
QTableWidget* MakeReportList(QWidget* parent, const QRect& rect,
                             const std::vector<ListColumn>& columns, bool multiple_selection);

// Sets row texts, adding the row when it is the next one.
void SetRowTexts(QTableWidget* list, int row, const QStringList& texts);

// Fits a report list's columns to what they hold: each column but `rest` as wide as its
// title and texts need (at most a quarter of the list: a long name does not push the others
// out), `rest` taking the room left, at least its title's width. Every cell's tip holds its
// whole text, for one cut short all the same. Call once the rows are filled.
void FitColumnsToTexts(QTableWidget* list, int rest);

// The selected rows in row order.
std::vector<int> SelectedRows(const QTableWidget* list);

// A rectangle given by its edges (left, top, right, bottom), as the layouts give them.
QRect Edges(int left, int top, int right, int bottom);

// A page button with its id as object name, text, image (0: none) and place.
Kestrin::UI::BasicButton* MakePageButton(QWidget* parent, int id, const QString& text,
                                         uint32_t image, const QRect& rect);

// A one-line text of a wizard page at least as tall as its font needs: the layouts' line of
// 8 units is as tall as their own font, and ours may need a pixel or two more. The control
// under a line begins a little below it.
void FitLineHeight(QLabel* label);

// The frame of a wizard dialog: its stack of pages (each of the size) above the Back,
// Next, Finish and Cancel buttons, right-aligned. The dialog connects the buttons.
struct WizardFrame {
    QStackedWidget* stack = nullptr;
    QPushButton* back = nullptr;
    QPushButton* next = nullptr;
    QPushButton* finish = nullptr;
    QPushButton* cancel = nullptr;
    static WizardFrame Make(QWidget* dialog, const QSize& page_size);
};

// The band behind a list page's buttons: 50 pixels high at the bottom, 0xFFF4FBFE.
void DrawFooterBand(QPainter& painter, int width, int height);
inline constexpr unsigned kFooterBandColour = 0xFFF4FBFE;
inline constexpr int kFooterBandHeight = 50;
// Where a list page says that the service is not connected: across the list, at the
// height of its "Processing...".
inline constexpr QRect kAwayNoticePlace{0, 135, 846, 35};

}  // namespace Velnor::Gui

namespace Velnor::Gui {

// The "Processing..." text and marquee bar a list page shows while a listing is awaited.
struct ProcessingIndicator {
    QProgressBar* bar = nullptr;
    QLabel* text = nullptr;
    static ProcessingIndicator Make(QWidget* parent, int bar_id, int text_id);
    void Show(bool on) const;
    bool IsShown() const;
};

// A listing the service sends in parts (first part flagged, at most five records each,
// last part flagged), shown row by row as the parts come.
template <class Record>
struct PartedListing {
    std::vector<Record> records;
    int rows_shown = 0;

    void Reset(QTableWidget* list);
    // Takes one part; false when it is ignored (the rest of a listing that began before
    // the page was shown again). row gives a record's cell texts.
    template <class RowTexts>
    bool Take(const std::vector<Record>& items, bool is_first, QTableWidget* list,
              const RowTexts& row) {
        if (rows_shown == 0 && !is_first) return false;
        if (is_first) Reset(list);
        records.insert(records.end(), items.begin(), items.end());
        for (; rows_shown < static_cast<int>(records.size()); ++rows_shown)
            SetRowTexts(list, rows_shown, row(records[rows_shown]));
        return true;
    }
};

void ResetListRows(QTableWidget* list);

template <class Record>
void PartedListing<Record>::Reset(QTableWidget* list) {
    ResetListRows(list);
    records.clear();
    rows_shown = 0;
}

}  // namespace Velnor::Gui
