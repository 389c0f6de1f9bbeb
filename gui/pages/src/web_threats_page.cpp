#include "gui/pages/web_threats_page.h"

#include <QTableWidget>

#include "gui/pages/list_helpers.h"
#include "ui/widgets/buttons.h"

namespace Velnor::Gui {

WebThreatsPage::WebThreatsPage(GuiContext& context, QWidget* parent)
    : KestrinPage(context, kDialogId, parent) {
    SubscribeEvent(static_cast<int32_t>(ServiceEventKind::WebThreatsPage));
}

void WebThreatsPage::InitPage() {
    KestrinPage::InitPage();
    setObjectName("WebThreatsPage");
    list_ = MakeReportList(this, QRect(0, 0, 846, 333), {{Text(366), 0.2}, {Text(723), 0.77}}, true);
    list_->setObjectName("1314");
    processing_ = ProcessingIndicator::Make(this, 1315, 1316);
    const struct {
        int id;
        const char* text;
        QRect rect;
        void (WebThreatsPage::*handler)();
    } buttons[] = {{1318, "Delete", QRect(250, 339, 162, 37), &WebThreatsPage::OnDelete},
                   {1319, "Delete All", QRect(437, 339, 162, 37), &WebThreatsPage::OnDeleteAll}};
    std::vector<QWidget*> acting;
    for (const auto& spec : buttons) {
        auto* button = new Kestrin::UI::BasicButton(this);
        button->setObjectName(QString::number(spec.id));
        button->setText(spec.text);
        button->LoadImage(542);
        button->setGeometry(spec.rect);
        connect(button, &QAbstractButton::clicked, this, spec.handler);
        acting.push_back(button);
    }
    processing_.Show(false);
    FollowService(kAwayNoticePlace, acting);
}

WebThreatsPage::~WebThreatsPage() { Bridge().SendRequest(StopListing()); }

SerializedObject WebThreatsPage::StopListing() const {
    ServiceStopProcessRequest stop;
    stop.RequestKind = static_cast<int32_t>(ServiceRequestKind::PageWebThreats);
    return ServiceRequest::Make<ServiceRequestKind::StopProcess>(stop);
}

void WebThreatsPage::Draw(int, QPainter& painter, int width, int height) {
    DrawFooterBand(painter, width, height);
}

void WebThreatsPage::showEvent(QShowEvent* event) {
    KestrinPage::showEvent(event);
    OnServiceAway(ServiceAway());
}

void WebThreatsPage::OnServiceAway(bool away) {
    listing_.Reset(list_);
    // Nothing is on its way while the service is away: no "Processing...".
    processing_.Show(!away);
    if (!away) SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::PageWebThreats));
}

void WebThreatsPage::hideEvent(QHideEvent* event) {
    KestrinPage::hideEvent(event);
    listing_.Reset(list_);
    SendRequest(StopListing());
}

void WebThreatsPage::OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) {
    if (kind != static_cast<int32_t>(ServiceEventKind::WebThreatsPage)) return;
    auto* page = dynamic_cast<ServiceWebThreatsEventArgument*>(argument);
    if (page == nullptr) return;
    const auto row = [](const NetFilterLog& log) {
        std::string address = log.Address;
        while (!address.empty() && address.back() == '\0') address.pop_back();
        return QStringList{FormatRecordTime(log.CreationTime), QString::fromStdString(address)};
    };
    if (!listing_.Take(page->Items, page->IsFirstPage, list_, row)) return;
    if (page->IsFirstPage) processing_.Show(false);
    if (change_.PartCame(page->IsFirstPage, page->IsLastPage, listing_.records) == false)
        ShowAdministratorNeeded(this, Text(kAdministratorNeededText));
}

void WebThreatsPage::SendChange(const std::vector<SerializedObject>& requests,
                                ListedChange<NetFilterLog>::Judge applied) {
    StartWaiting();
    change_.Send(*this, requests, ServiceRequest::MakeSimple(ServiceRequestKind::PageWebThreats),
                 std::move(applied));
}

void WebThreatsPage::StartWaiting() {
    listing_.Reset(list_);
    processing_.Show(true);
}

void WebThreatsPage::OnDelete() {
    std::vector<std::u16string> ids;
    for (int row : SelectedRows(list_))
        if (row < static_cast<int>(listing_.records.size())) ids.push_back(listing_.records[row].Id);
    if (ids.empty() || !prompts_.confirm(this, Text(726), Text(495))) return;
    const auto chunks = SplitIntoChunks(ids);
    std::vector<SerializedObject> requests;
    for (size_t i = 0; i < chunks.size(); ++i) {
        ServiceIdListActionRequest request;
        request.Ids = chunks[i];
        request.RefreshList = i + 1 == chunks.size();
        requests.push_back(ServiceRequest::Make<ServiceRequestKind::DeleteWebThreatLogEntries>(request));
    }
    SendChange(requests, AnyGone<NetFilterLog, std::u16string>(
                             ids, [](const NetFilterLog& log) { return log.Id; }));
}

void WebThreatsPage::OnDeleteAll() {
    if (!prompts_.confirm(this, Text(725), Text(724))) return;
    std::vector<std::u16string> listed;
    for (const NetFilterLog& log : listing_.records) listed.push_back(log.Id);
    auto judge = AnyGone<NetFilterLog, std::u16string>(
        listed, [](const NetFilterLog& log) { return log.Id; });
    SendChange({ServiceRequest::MakeSimple(ServiceRequestKind::DeleteAllWebThreatLogEntries)},
               [judge, empty = listed.empty()](const std::vector<NetFilterLog>& now) {
                   return empty || judge(now);
               });
}

}  // namespace Velnor::Gui
