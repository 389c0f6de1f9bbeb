#include "gui/pages/analysis_page.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QTableWidget>

#include <algorithm>

#include "gui/pages/analysis_wizard.h"
#include "gui/pages/list_helpers.h"
#include "ipc/event_values.h"
#include "ui/widgets/buttons.h"

namespace Velnor::Gui {

AnalysisPage::AnalysisPage(GuiContext& context, QWidget* parent)
    : KestrinPage(context, kDialogId, parent) {
    run_modal = [](QDialog& dialog) { return dialog.exec(); };
    SubscribeEvent(static_cast<int32_t>(ServiceEventKind::AnalysisPage));
    SubscribeEvent(static_cast<int32_t>(ServiceEventKind::AnalysisStatus));
}

void AnalysisPage::InitPage() {
    KestrinPage::InitPage();
    setObjectName("AnalysisPage");
    list_ = MakeReportList(this, Edges(0, 0, 846, 333),
                           {{LoadString(366), 0.2}, {LoadString(367), 0.4}, {LoadString(368), 0.1},
                            {LoadString(369), 0.2}, {LoadString(370), 0.1}},
                           true);
    list_->setObjectName("1004");
    send_ = MakePageButton(this, 1023, "Send for analysis...", 0, Edges(350, 339, 500, 376));
    connect(send_, &QAbstractButton::clicked, this, &AnalysisPage::OnSendForAnalysis);
    FollowService(kAwayNoticePlace, {send_});
}

bool AnalysisPage::OnPageMessage(int message, int64_t wparam, int64_t lparam) {
    if (message != kSendForAnalysis) return KestrinPage::OnPageMessage(message, wparam, lparam);
    const auto* record = reinterpret_cast<const Quarantine*>(lparam);
    if (record && !record->Id.empty()) pending_record_ = *record;
    return true;
}

void AnalysisPage::OnSendForAnalysis() {
    pending_record_.reset();
    RunWizard();
}

void AnalysisPage::RunWizard() {
    std::optional<Quarantine> record = std::exchange(pending_record_, std::nullopt);
    AnalysisWizard wizard(Context(), record, this);
    wizard.submit = [this](const ServiceSendToAnalysisRequest& request) { Submit(request); };
    run_modal(wizard);
}

namespace {
// A submission as the list shows it: the service gives it its id, status and date.
bool SameSubmission(const ServiceSendToAnalysisRequest& a, const ServiceSendToAnalysisRequest& b) {
    return a.AnalysisType == b.AnalysisType && a.FileName == b.FileName &&
           a.SiteAddress == b.SiteAddress && a.Email == b.Email && a.Description == b.Description;
}
}  // namespace

void AnalysisPage::Submit(const ServiceSendToAnalysisRequest& request) {
    const auto count = [request](const std::vector<ServiceSendToAnalysisRequest>& rows) {
        return std::count_if(rows.begin(), rows.end(), [&](const ServiceSendToAnalysisRequest& row) {
            return SameSubmission(row, request);
        });
    };
    // Made when the listing holds one such submission more than the page shows now.
    change_.Send(*this, {ServiceRequest::Make<ServiceRequestKind::SendToAnalysis>(request)},
                 ServiceRequest::MakeSimple(ServiceRequestKind::PageAnalysisList),
                 [count, before = count(records_)](const std::vector<ServiceSendToAnalysisRequest>& listed) {
                     return count(listed) > before;
                 });
}

void AnalysisPage::Draw(int, QPainter& painter, int width, int height) {
    DrawFooterBand(painter, width, height);
}

void AnalysisPage::OnServiceAway(bool away) {
    if (!away) {
        SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::PageAnalysisList));
        return;
    }
    list_->setRowCount(0);
    records_.clear();
    pending_.clear();
}

void AnalysisPage::showEvent(QShowEvent* event) {
    KestrinPage::showEvent(event);
    if (!ServiceAway()) SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::PageAnalysisList));
    // A record handed over by the quarantine page: its wizard opens once the page is up
    // (the page keeps its own copy, so the hand-off need not outlive the call).
    if (pending_record_)
        QMetaObject::invokeMethod(this, [this] { if (pending_record_) RunWizard(); },
                                  Qt::QueuedConnection);
}

QString AnalysisPage::StatusText(int32_t status) const {
    static constexpr int kTexts[] = {583, 584, 371, 582, 677};
    return status >= 1 && status <= 5 ? LoadString(kTexts[status - 1]) : QString();
}

void AnalysisPage::OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) {
    if (kind == static_cast<int32_t>(ServiceEventKind::AnalysisPage)) {
        auto* page = dynamic_cast<ServiceAnalysisEventArguments*>(argument);
        if (page == nullptr) return;
        if (page->IsFirstPage) pending_.clear();
        pending_.insert(pending_.end(), page->Items.begin(), page->Items.end());
        // Rebuilt from the complete listing: the next one starts afresh even when its first
        // part is not flagged, so no row is ever shown twice.
        if (!page->IsLastPage) {
            change_.PartCame(page->IsFirstPage, false, pending_);
            return;
        }
        ShowRecords(std::exchange(pending_, {}));
        if (change_.PartCame(page->IsFirstPage, true, records_) == false)
            ShowAdministratorNeeded(this, LoadString(kAdministratorNeededText));
        return;
    }
    if (kind != static_cast<int32_t>(ServiceEventKind::AnalysisStatus)) return;
    auto* status = dynamic_cast<ServiceSendAnalysisStatusResponse*>(argument);
    if (status != nullptr && status->AnalysisStatus == kAnalysisStatusNotSetUp) {
        // The submission fails (the list says so once the service has given up on it): the
        // reason is said here, as the update page says it of updates.
        SayNotSetUp();
        return;
    }
    if (status == nullptr || status->AnalysisStatus < 1 || status->AnalysisStatus > 5) return;
    for (size_t row = 0; row < records_.size(); ++row)
        if (records_[row].Id == status->Id)
            list_->setItem(static_cast<int>(row), 4,
                           new QTableWidgetItem(StatusText(status->AnalysisStatus)));
}

void AnalysisPage::SayNotSetUp() {
    if (not_set_up_ && not_set_up_->isVisible()) return;
    // Not modal: the service's events go on behind it.
    not_set_up_ = new QMessageBox(QMessageBox::Information, QCoreApplication::applicationName(),
                                  LoadString(kNotSetUpText), QMessageBox::Ok, this);
    not_set_up_->setObjectName(kNotSetUpName);
    not_set_up_->setAttribute(Qt::WA_DeleteOnClose);
    not_set_up_->open();
}

void AnalysisPage::ShowRecords(std::vector<ServiceSendToAnalysisRequest> records) {
    list_->setRowCount(0);
    records_ = std::move(records);
    for (size_t i = 0; i < records_.size(); ++i) {
        const ServiceSendToAnalysisRequest& record = records_[i];
        const bool file = record.AnalysisType == 1 || record.AnalysisType == 3;
        SetRowTexts(list_, static_cast<int>(i),
                    {FormatLocalTime(record.Date, "%d.%m.%Y  %H:%M:%S"),
                     QString::fromStdU16String(file ? record.FileName : record.SiteAddress),
                     FormatFileSize(record.Size), QString::fromStdU16String(record.Description),
                     StatusText(record.AnalysisStatus)});
    }
}

}  // namespace Velnor::Gui
