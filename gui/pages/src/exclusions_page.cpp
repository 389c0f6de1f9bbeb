#include "gui/pages/exclusions_page.h"
#include "gui/pages/dialog_template.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHeaderView>
#include <QStyle>
#include <QLabel>
#include <QPainter>
#include <QTableWidget>

#include <algorithm>

#include "gui/pages/list_helpers.h"
#include "ui/widgets/buttons.h"

namespace Velnor::Gui {

ExclusionsPage::ExclusionsPage(GuiContext& context, QWidget* parent)
    : KestrinPage(context, kDialogId, parent) {
    SubscribeEvent(static_cast<int32_t>(ServiceEventKind::WhiteListPage));
}

void ExclusionsPage::InitPage() {
    KestrinPage::InitPage();
    setObjectName("ExclusionsPage");
    // The layout's four columns (0.3, 0.3, 0.2, 0.2) give room to the fifth, which says what
    // each row excludes.
    list_ = MakeReportList(this, Edges(0, 0, 846, 333),
                           {{Text(366), 0.16},
                            {Text(388), 0.25},
                            {Text(389), 0.2},
                            {Text(368), 0.09},
                            {Text(kExcludesTitleText), 0.3}},
                           true);
    list_->setObjectName(QString::number(kListId));
    // The last column also takes the room a scroll bar would take while none shows.
    list_->horizontalHeader()->setStretchLastSection(true);
    FitColumns();
    auto* add = MakePageButton(this, kAddId, "Add", 530, Edges(250, 339, 350, 376));
    auto* remove = MakePageButton(this, kRemoveId, "Remove", 542, Edges(375, 339, 475, 376));
    // Wider than the layout's 125 pixels: the caption and its icon need 170 here.
    auto* move = MakePageButton(this, kMoveId, "Move to quarantine", 529, Edges(500, 339, 670, 376));
    connect(add, &QAbstractButton::clicked, this, &ExclusionsPage::OnAdd);
    connect(remove, &QAbstractButton::clicked, this, &ExclusionsPage::OnRemove);
    connect(move, &QAbstractButton::clicked, this, &ExclusionsPage::OnMoveToQuarantine);
    auto* hint = new QLabel(
        "You can keep exclusions in list, also you can move to quarantine if you wish.", this);
    hint->setGeometry(DialogUnitsToPixels(18, 252, 275, 8));
    FollowService(kAwayNoticePlace, {add, remove, move});
}

QString ExclusionsPage::WayOfAddingText(int32_t way) const {
    switch (way) {
        case 0: return Text(390);
        case 1: return Text(391);
        case 2: return Text(392);
        case kWayOfAddingRestored: return Text(kRestoredWayText);
        default: return Text(393);
    }
}

ExclusionsPage::Scope ExclusionsPage::ScopeOf(const WhiteListData& entry) {
    if (entry.WayOfAdding == kWayOfAddingRestored) return Scope::kRestoredFile;
    if (!entry.FileName.empty() && (entry.FileName.back() == u'/' || entry.FileName.back() == u'\\'))
        return Scope::kFolder;
    // The service keeps a size for a file row only with the content it read from the file,
    // which the row then excludes wherever it lies.
    return entry.Size > 0 ? Scope::kPathAndContent : Scope::kPath;
}

std::u16string ExclusionsPage::ListedPath(std::u16string path) {
    // The service lists a folder with its separator at the end ("/home/user/" for the
    // "/home/user" chosen): the same path either way.
    if (path.size() > 1 && (path.back() == u'/' || path.back() == u'\\')) path.pop_back();
    return path;
}

QString ExclusionsPage::ScopeText(Scope scope) const {
    switch (scope) {
        case Scope::kRestoredFile: return Text(kRestoredFileText);
        case Scope::kFolder: return Text(kFolderText);
        case Scope::kPath: return Text(kPathText);
        case Scope::kPathAndContent: return Text(kPathAndContentText);
    }
    return {};
}

void ExclusionsPage::Draw(int, QPainter& painter, int width, int height) {
    DrawFooterBand(painter, width, height);
}

void ExclusionsPage::showEvent(QShowEvent* event) {
    KestrinPage::showEvent(event);
    if (!ServiceAway()) SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::PageWhiteList));
}

void ExclusionsPage::OnServiceAway(bool away) {
    if (!away) {
        SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::PageWhiteList));
        return;
    }
    // What was listed may have changed meanwhile; a listing cut off by the loss is void.
    list_->setRowCount(0);
    records_.clear();
    pending_.clear();
}

void ExclusionsPage::hideEvent(QHideEvent* event) {
    KestrinPage::hideEvent(event);
    list_->setRowCount(0);
}

void ExclusionsPage::OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) {
    if (kind != static_cast<int32_t>(ServiceEventKind::WhiteListPage)) return;
    auto* page = dynamic_cast<ServiceGetWhiteListEventArgument*>(argument);
    if (page == nullptr) return;
    // The list stays empty while a listing is on its way and is filled at its end.
    list_->setRowCount(0);
    records_.clear();
    pending_.insert(pending_.end(), page->Items.begin(), page->Items.end());
    // The white list flags only its last part: the part after it begins the next listing.
    if (!page->IsLastPage) {
        change_.PartCame(false, false, pending_);
        return;
    }
    ShowEntries(std::exchange(pending_, {}));
    if (change_.PartCame(false, true, records_) == false)
        ShowAdministratorNeeded(this, Text(kAdministratorNeededText));
}

void ExclusionsPage::ShowEntries(std::vector<WhiteListData> entries) {
    list_->setRowCount(0);
    records_ = std::move(entries);
    for (size_t i = 0; i < records_.size(); ++i) {
        const WhiteListData& entry = records_[i];
        SetRowTexts(list_, static_cast<int>(i),
                    {FormatRecordTime(entry.Date), QString::fromStdU16String(entry.FileName),
                     WayOfAddingText(entry.WayOfAdding), FormatFileSize(entry.Size),
                     ScopeText(ScopeOf(entry))});
        // The column is narrow for the longer texts: the whole one shows on hovering.
        list_->item(static_cast<int>(i), kExcludesColumn)->setToolTip(ScopeText(ScopeOf(entry)));
    }
    FitColumns();
}

void ExclusionsPage::FitColumns() {
    auto* view = static_cast<QAbstractItemView*>(list_);
    QHeaderView* header = list_->horizontalHeader();
    const auto need = [&](int column) {
        return std::max(view->sizeHintForColumn(column), header->sectionSizeHint(column));
    };
    // The time, the way of adding and the size are short: each as wide as it needs.
    int rest = list_->width() - 2 * list_->frameWidth() -
               list_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list_);
    for (int column : {kTimeColumn, kWayColumn, kSizeColumn}) {
        list_->setColumnWidth(column, need(column));
        rest -= need(column);
    }
    // The file name has the room it needs before what each row excludes does (its cell's
    // tip repeats a text cut short), which keeps at least its title's width.
    const int excludes_least = header->sectionSizeHint(kExcludesColumn);
    int name = std::max(need(kNameColumn), rest - need(kExcludesColumn));
    name = std::max(header->sectionSizeHint(kNameColumn), std::min(name, rest - excludes_least));
    list_->setColumnWidth(kNameColumn, name);
    list_->setColumnWidth(kExcludesColumn, std::max(excludes_least, rest - name));
}

void ExclusionsPage::OnAdd() {
    const QStringList paths = prompts_.choose_paths(this);
    if (paths.isEmpty()) return;
    std::vector<WhiteListData> entries;
    const int64_t now = QDateTime::currentSecsSinceEpoch();
    for (const QString& path : paths) {
        WhiteListData entry;
        entry.FileName = path.toStdU16String();
        entry.WayOfAdding = 2;
        entry.Date = now;
        const QFileInfo info(path);
        entry.Size = info.exists() ? info.size() : 0;
        entries.push_back(std::move(entry));
    }
    std::vector<std::u16string> names;
    for (const WhiteListData& entry : entries) names.push_back(ListedPath(entry.FileName));
    // Sent in fives, however few; the service answers the flagged last one with the list.
    const auto chunks = SplitIntoChunks(entries, 0, 5);
    std::vector<SerializedObject> requests;
    for (size_t i = 0; i < chunks.size(); ++i) {
        ServiceWhiteListData data;
        data.Items = chunks[i];
        data.RefreshList = i + 1 == chunks.size();
        requests.push_back(ServiceRequest::Make<ServiceRequestKind::AddWhiteListEntries>(data));
    }
    change_.Send(*this, requests, ServiceRequest::MakeSimple(ServiceRequestKind::PageWhiteList),
                 AnyCome<WhiteListData, std::u16string>(
                     names, [](const WhiteListData& entry) { return ListedPath(entry.FileName); }));
}

std::vector<int32_t> ExclusionsPage::SelectedIds() {
    std::vector<int32_t> ids;
    for (int row : SelectedRows(list_)) {
        if (static_cast<size_t>(row) < records_.size()) ids.push_back(records_[row].Id);
    }
    if (ids.empty()) prompts_.warn(this, Text(386));
    return ids;
}

void ExclusionsPage::OnRemove() { ActOnSelected<ServiceRequestKind::WhiteListEntryAction>(587); }

void ExclusionsPage::OnMoveToQuarantine() {
    ActOnSelected<ServiceRequestKind::WhiteListPathAction>(387);
}

template <ServiceRequestKind Kind>
void ExclusionsPage::ActOnSelected(int question) {
    const std::vector<int32_t> ids = SelectedIds();
    if (ids.empty() || !prompts_.confirm(this, Text(question), QString())) return;
    // One request per entry; the listing read back after the last tells whether they took.
    std::vector<SerializedObject> requests;
    for (int32_t id : ids) {
        ServiceDoActionsWithIdRequest request;
        request.Id = id;
        requests.push_back(ServiceRequest::Make<Kind>(request));
    }
    change_.Send(*this, requests, ServiceRequest::MakeSimple(ServiceRequestKind::PageWhiteList),
                 AnyGone<WhiteListData, int32_t>(
                     ids, [](const WhiteListData& entry) { return entry.Id; }));
}

}  // namespace Velnor::Gui
