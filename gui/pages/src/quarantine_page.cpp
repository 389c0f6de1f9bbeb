#include "gui/pages/quarantine_page.h"
#include "gui/pages/dialog_template.h"

#include <QContextMenuEvent>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QTableWidget>
#include <QUuid>

#include "gui/pages/list_helpers.h"
#include "ui/widgets/buttons.h"

namespace Velnor::Gui {

namespace {



std::vector<std::u16string> ToU16(const QStringList& texts) {
    std::vector<std::u16string> out;
    for (const QString& text : texts) out.push_back(text.toStdU16String());
    return out;
}

}  // namespace

QuarantinePage::QuarantinePage(GuiContext& context, QWidget* parent)
    : KestrinPage(context, kDialogId, parent) {
    SubscribeEvent(static_cast<int32_t>(ServiceEventKind::QuarantinePage));
}

void QuarantinePage::InitPage() {
    KestrinPage::InitPage();
    setObjectName("QuarantinePage");
    list_ = MakeReportList(this, Edges(0, 0, 846, 333),
                           {{Text(366), 0.2}, {Text(367), 0.3}, {Text(373), 0.3}, {Text(368), 0.2}},
                           true);
    list_->setObjectName("1131");
    processing_ = ProcessingIndicator::Make(this, 669, 1132);
    auto* add = MakePageButton(this, 1133, "Add to Quarantine...", 529, Edges(75, 339, 237, 376));
    restore_ = MakePageButton(this, 1134, "Restore", 543, Edges(262, 339, 424, 376));
    delete_ = MakePageButton(this, 1245, "Delete", 542, Edges(449, 339, 611, 376));
    delete_all_ = MakePageButton(this, 1317, "Delete All", 542, Edges(636, 339, 800, 376));
    connect(add, &QAbstractButton::clicked, this, &QuarantinePage::OnAddToQuarantine);
    connect(restore_, &QAbstractButton::clicked, this, &QuarantinePage::OnRestoreButton);
    connect(delete_, &QAbstractButton::clicked, this, &QuarantinePage::OnDeleteButton);
    connect(delete_all_, &QAbstractButton::clicked, this, &QuarantinePage::OnDeleteAll);
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { EnableItemButtons(!SelectedRows(list_).empty()); });
    auto* hint = new QLabel(
        "Using the right mouse button, enables content menu for selected item.", this);
    hint->setGeometry(DialogUnitsToPixels(13, 248, 349, 8));

    menu_ = new QMenu("Quarantine Menu", this);
    const std::pair<int, const char*> items[] = {
        {kRestoreToOriginal, "Restore to original"}, {kRestoreTo, "Restore..."},
        {kException, "Exception"}, {kDelete, "Delete"}, {0, nullptr},
        {kSendForAnalysis, "Send for analysis"}};
    for (const auto& [command, text] : items) {
        if (text == nullptr) {
            menu_->addSeparator();
            continue;
        }
        QAction* action = menu_->addAction(text);
        action->setData(command);
        connect(action, &QAction::triggered, this, [this, command = command] { OnMenuCommand(command); });
    }
    processing_.Show(false);
    EnableItemButtons(false);
    FollowService(kAwayNoticePlace, {add});
}

QuarantinePage::~QuarantinePage() {
    ServiceStopProcessRequest stop;
    stop.RequestKind = static_cast<int32_t>(ServiceRequestKind::PageQuarantineList);
    Bridge().SendRequest(ServiceRequest::Make<ServiceRequestKind::StopProcess>(stop));
}

void QuarantinePage::Draw(int, QPainter& painter, int width, int height) {
    DrawFooterBand(painter, width, height);
}

bool QuarantinePage::IsProcessing() const { return processing_.IsShown(); }

bool QuarantinePage::ItemButtonsEnabled() const { return restore_->isEnabled(); }

void QuarantinePage::EnableItemButtons(bool on) {
    for (QWidget* button : {static_cast<QWidget*>(restore_), static_cast<QWidget*>(delete_),
                            static_cast<QWidget*>(delete_all_)}) {
        button->setEnabled(on);
        button->update();
    }
}

void QuarantinePage::Reset() { listing_.Reset(list_); }

void QuarantinePage::showEvent(QShowEvent* event) {
    KestrinPage::showEvent(event);
    OnServiceAway(ServiceAway());
}

void QuarantinePage::OnServiceAway(bool away) {
    Reset();
    EnableItemButtons(false);
    // Nothing is on its way while the service is away: no "Processing...".
    processing_.Show(!away);
    if (!away) SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::PageQuarantineList));
}

void QuarantinePage::hideEvent(QHideEvent* event) {
    KestrinPage::hideEvent(event);
    Reset();
    ServiceStopProcessRequest stop;
    stop.RequestKind = static_cast<int32_t>(ServiceRequestKind::PageQuarantineList);
    SendRequest(ServiceRequest::Make<ServiceRequestKind::StopProcess>(stop));
    EnableItemButtons(false);
}

void QuarantinePage::OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) {
    if (kind != static_cast<int32_t>(ServiceEventKind::QuarantinePage)) return;
    auto* page = dynamic_cast<ServiceQuarantineEventArgument*>(argument);
    if (page == nullptr) return;
    const auto row = [](const Quarantine& record) {
        return QStringList{FormatRecordTime(record.Date), QString::fromStdU16String(record.Name),
                           QString::fromStdU16String(record.Reason), FormatFileSize(record.Size)};
    };
    if (!listing_.Take(page->Items, page->IsFirstPage, list_, row)) return;
    if (page->IsFirstPage) processing_.Show(false);
    if (change_.PartCame(page->IsFirstPage, page->IsLastPage, listing_.records) == false) {
        // Refused: the page shows what the service kept, its buttons follow the selection.
        ShowAdministratorNeeded(this, Text(kAdministratorNeededText));
        EnableItemButtons(!SelectedRows(list_).empty());
    }
    if (page->IsLastPage && restore_index_ >= 0) {
        const int rows = list_->rowCount();
        if (restore_index_ == rows) restore_index_ = rows - 1;
        if (restore_index_ >= 0 && restore_index_ < rows) {
            list_->selectRow(restore_index_);
            list_->scrollToItem(list_->item(restore_index_, 0));
            list_->setFocus();
        }
    }
}

int QuarantinePage::FirstSelectedRow() const {
    const std::vector<int> rows = SelectedRows(list_);
    return rows.empty() ? -1 : rows.front();
}

QStringList QuarantinePage::SelectedIds() const {
    QStringList ids;
    for (int row : SelectedRows(list_))
        if (row < static_cast<int>(listing_.records.size()))
            ids << QString::fromStdU16String(listing_.records[row].Id);
    return ids;
}

void QuarantinePage::StartWaiting() {
    list_->setRowCount(0);
    processing_.Show(true);
}

template <ServiceRequestKind Kind>
void QuarantinePage::SendIds(const QStringList& ids) {
    const auto chunks = SplitIntoChunks(ToU16(ids));
    std::vector<SerializedObject> requests;
    for (size_t i = 0; i < chunks.size(); ++i) {
        ServiceIdListActionRequest request;
        request.Ids = chunks[i];
        request.RefreshList = i + 1 == chunks.size();
        requests.push_back(ServiceRequest::Make<Kind>(request));
    }
    SendLeaving(requests, ids);
}

void QuarantinePage::SendChange(const std::vector<SerializedObject>& requests,
                                ListedChange<Quarantine>::Judge applied) {
    change_.Send(*this, requests, ServiceRequest::MakeSimple(ServiceRequestKind::PageQuarantineList),
                 std::move(applied));
}

void QuarantinePage::SendLeaving(const std::vector<SerializedObject>& requests,
                                 const QStringList& ids) {
    SendChange(requests, AnyGone<Quarantine, std::u16string>(
                             ToU16(ids), [](const Quarantine& record) { return record.Id; }));
}

void QuarantinePage::contextMenuEvent(QContextMenuEvent* event) {
    if (list_->geometry().contains(event->pos())) menu_->exec(event->globalPos());
    CaptureSelection();
}

void QuarantinePage::CaptureSelection() { selected_ids_ = SelectedIds(); }

void QuarantinePage::OnMenuCommand(int command) {
    // The menu's command comes before the capture that follows its closing: take the
    // selection now, which is the same rows.
    CaptureSelection();
    switch (command) {
        case kRestoreToOriginal:
            if (selected_ids_.isEmpty()) return;
            restore_index_ = FirstSelectedRow();
            SendIds<ServiceRequestKind::RestoreQuarantineItems>(selected_ids_);
            StartWaiting();
            return;
        case kException:
            if (selected_ids_.isEmpty()) return;
            restore_index_ = FirstSelectedRow();
            SendIds<ServiceRequestKind::RestoreQuarantineItemsEx>(selected_ids_);
            StartWaiting();
            selected_ids_.clear();
            return;
        case kDelete:
            if (selected_ids_.isEmpty() || !prompts_.confirm(this, Text(726), Text(495))) return;
            list_->setUpdatesEnabled(false);
            restore_index_ = FirstSelectedRow();
            SendIds<ServiceRequestKind::DeleteQuarantineItems>(selected_ids_);
            StartWaiting();
            selected_ids_.clear();
            return;
        case kRestoreTo: {
            if (selected_ids_.isEmpty()) return;
            const QString folder = prompts_.choose_folder(this, Text(401));
            if (folder.isEmpty()) return;
            restore_index_ = FirstSelectedRow();
            const auto chunks = SplitIntoChunks(ToU16(selected_ids_));
            std::vector<SerializedObject> requests;
            for (size_t i = 0; i < chunks.size(); ++i) {
                ServiceQuarantineRestoreLocationRequest request;
                request.Ids = chunks[i];
                request.Location = folder.toStdU16String();
                request.RefreshList = i + 1 == chunks.size();
                requests.push_back(
                    ServiceRequest::Make<ServiceRequestKind::RestoreQuarantineItemToLocation>(request));
            }
            SendLeaving(requests, selected_ids_);
            StartWaiting();
            selected_ids_.clear();
            return;
        }
        case kSendForAnalysis: {
            if (selected_ids_.isEmpty()) return;
            restore_index_ = FirstSelectedRow();
            const std::u16string id = selected_ids_.front().toStdU16String();
            for (const Quarantine& record : listing_.records) {
                if (record.Id != id) continue;
                const Quarantine copy = record;
                emit sendForAnalysis(copy);
                return;
            }
            return;
        }
        default:
            return;
    }
}

void QuarantinePage::OnRestoreButton() {
    const QStringList ids = SelectedIds();
    if (ids.isEmpty()) return;
    list_->setUpdatesEnabled(false);
    restore_index_ = FirstSelectedRow();
    SendIds<ServiceRequestKind::RestoreQuarantineItems>(ids);
    StartWaiting();
    selected_ids_.clear();
    EnableItemButtons(false);
}

void QuarantinePage::OnDeleteButton() {
    const QStringList ids = SelectedIds();
    if (ids.isEmpty() || !prompts_.confirm(this, Text(726), Text(495))) return;
    restore_index_ = FirstSelectedRow();
    list_->setUpdatesEnabled(false);
    SendIds<ServiceRequestKind::DeleteQuarantineItems>(ids);
    StartWaiting();
    selected_ids_.clear();
    EnableItemButtons(false);
}

void QuarantinePage::OnDeleteAll() {
    if (!prompts_.confirm(this, Text(725), Text(724))) return;
    selected_ids_.clear();
    EnableItemButtons(false);
    list_->setUpdatesEnabled(false);
    QStringList listed;
    for (const Quarantine& record : listing_.records) listed << QString::fromStdU16String(record.Id);
    // Everything listed now goes; a refusal leaves it all. (An empty list stays empty.)
    auto judge = AnyGone<Quarantine, std::u16string>(
        ToU16(listed), [](const Quarantine& record) { return record.Id; });
    SendChange({ServiceRequest::MakeSimple(ServiceRequestKind::DeleteAllQuarantine)},
               [judge, empty = listed.isEmpty()](const std::vector<Quarantine>& now) {
                   return empty || judge(now);
               });
    StartWaiting();
}

void QuarantinePage::OnAddToQuarantine() {
    const QStringList paths = prompts_.choose_paths(this);
    if (paths.isEmpty()) return;
    std::vector<Quarantine> records;
    const int64_t now = QDateTime::currentSecsSinceEpoch();
    const auto add = [&](const QFileInfo& info) {
        Quarantine record;
        record.Id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdU16String();
        record.Name = info.absoluteFilePath().toStdU16String();
        record.Reason = Text(402).toStdU16String();
        record.Date = now;
        record.Size = info.exists() ? info.size() : 0;
        records.push_back(std::move(record));
    };
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (info.exists() && !info.isDir()) {
            add(info);
            continue;
        }
        // A folder gives the entries directly inside it, sub-folders included as entries;
        // a path that does not exist gives none.
        const QDir folder(path);
        if (!info.isDir()) continue;
        for (const QFileInfo& entry :
             folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name))
            add(entry);
    }
    // Nothing to send: the page does not start waiting for a listing that never comes.
    if (records.empty()) return;
    restore_index_ = FirstSelectedRow();
    std::vector<std::u16string> names;
    for (const Quarantine& record : records) names.push_back(record.Name);
    const auto chunks = SplitIntoChunks(records);
    std::vector<SerializedObject> requests;
    for (size_t i = 0; i < chunks.size(); ++i) {
        ServiceQuarantineData data;
        data.Items = chunks[i];
        data.RefreshList = i + 1 == chunks.size();
        requests.push_back(ServiceRequest::Make<ServiceRequestKind::QuarantineFiles>(data));
    }
    SendChange(requests, AnyCome<Quarantine, std::u16string>(
                             names, [](const Quarantine& record) { return record.Name; }));
    StartWaiting();
}

}  // namespace Velnor::Gui
