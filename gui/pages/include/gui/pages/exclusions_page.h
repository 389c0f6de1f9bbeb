// The exclusions page: the service's white list of files and folders kept out of scanning.
// The user adds paths, removes an entry, or moves an entry's file into quarantine. The page
// keeps no list of its own: the service sends the whole list (event 33, in parts of at
// most five, the last flagged) after every request, and the page shows it once complete.
// Every change is privileged and read back from the next listing: a refused one brings the
// message that an administrator is needed. Remove and move act on every selected entry.
//
// Each row says what it excludes (column "Excludes"): a folder everything in it; a file row
// whatever its path holds and, where the service kept the file's content (a size), that
// content anywhere; a restore's row (reported under kWayOfAddingRestored) that file only
// while it holds its restored content.
#pragma once

#include <QPointer>

#include <vector>

#include "gui/pages/guarded_change.h"
#include "gui/pages/manage_common.h"
#include "ipc/messages.h"
#include "gui/pages/kestrin_page.h"

class QLabel;
class QTableWidget;

namespace Kestrin::UI {
class BasicButton;
}

namespace Velnor::Gui {

class ExclusionsPage : public KestrinPage {
    Q_OBJECT

  public:
    static constexpr int kDialogId = 176;
    static constexpr int kListId = 1091, kAddId = 1088, kRemoveId = 1141, kMoveId = 1092;
    // The list's columns.
    enum Column : int { kTimeColumn, kNameColumn, kWayColumn, kSizeColumn, kExcludesColumn };
    // What a row excludes, as the listing tells it.
    enum class Scope { kRestoredFile, kFolder, kPath, kPathAndContent };
    static Scope ScopeOf(const WhiteListData& entry);
    // A path as an added row is matched against the listing: without the separator a
    // folder's row ends with.
    static std::u16string ListedPath(std::u16string path);
    // Texts of the interface's table: the "Excludes" column's title, each scope's text, and
    // the way of adding of a restore's row.
    static constexpr int kExcludesTitleText = 9060;
    static constexpr int kRestoredFileText = 9061, kFolderText = 9062, kPathText = 9063,
                         kPathAndContentText = 9064, kRestoredWayText = 9065;

    explicit ExclusionsPage(GuiContext& context, QWidget* parent = nullptr);
    void InitPage() override;

    void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) override;
    void Draw(int frame, QPainter& painter, int width, int height) override;

    void OnAdd();
    void OnRemove();
    void OnMoveToQuarantine();

    PagePrompts& Prompts() noexcept { return prompts_; }
    QTableWidget* List() const noexcept { return list_; }
    const std::vector<WhiteListData>& Records() const noexcept { return records_; }
    // A change was sent and the listing that tells whether it took has not come yet.
    bool ChangeWaiting() const noexcept { return change_.Waiting(); }
    // The text of a WayOfAdding value.
    QString WayOfAddingText(int32_t way) const;
    QString ScopeText(Scope scope) const;

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void OnServiceAway(bool away) override;

  private:
    QString Text(int id) const { return LoadString(id); }
    void ShowEntries(std::vector<WhiteListData> entries);
    // Each column as wide as its title and texts need; the file name takes what is left
    // before what each row excludes does.
    void FitColumns();
    // The ids of the selected rows' records in row order; none, with a warning, when no row
    // is selected.
    std::vector<int32_t> SelectedIds();
    // Sends the request for every selected entry once the question is answered Yes.
    template <ServiceRequestKind Kind>
    void ActOnSelected(int question);

    PagePrompts prompts_ = PagePrompts::Desktop();
    QTableWidget* list_ = nullptr;
    std::vector<WhiteListData> records_;
    std::vector<WhiteListData> pending_;
    ListedChange<WhiteListData> change_;
};

}  // namespace Velnor::Gui
