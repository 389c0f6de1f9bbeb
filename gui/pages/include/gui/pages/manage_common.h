// What the managing pages share: the report list of the list pages, their footer band, and
// the prompts they show (file and folder choices, confirmations, warnings). The prompts are
// one replaceable set so that a test, or an embedding window, can answer them without a
// modal dialog.
#pragma once

#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class QPainter;
class QTableWidget;
class QWidget;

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

// The selected rows in row order.
std::vector<int> SelectedRows(const QTableWidget* list);

// The band behind a list page's buttons: 50 pixels high at the bottom, 0xFFF4FBFE.
void DrawFooterBand(QPainter& painter, int width, int height);
inline constexpr unsigned kFooterBandColour = 0xFFF4FBFE;
inline constexpr int kFooterBandHeight = 50;

}  // namespace Velnor::Gui

namespace Velnor::Gui {

// A rectangle of a dialog template (dialog units of MS Shell Dlg 8 at 96 dpi: 6 x 13
// pixels per 4 x 8 units) in 96-dpi pixels.
QRect DialogUnitsRect(int x, int y, int width, int height);

}  // namespace Velnor::Gui
