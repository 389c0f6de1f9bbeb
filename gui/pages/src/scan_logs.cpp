#include <QHeaderView>
#include <QShowEvent>
#include <QStandardItemModel>
#include <QTableView>

#include "gui/pages/manage_common.h"
#include "scan_support.h"

namespace Velnor::Gui {

using namespace scan_detail;

namespace {

QTableView* MakeReportList(QWidget* parent, int id, QRect box, QStandardItemModel* model) {
    auto* list = new QTableView(parent);
    list->setObjectName(QString::number(id));
    list->setGeometry(box);
    list->setModel(model);
    model->setParent(list);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->verticalHeader()->hide();
    list->setShowGrid(false);
    return list;
}

}  // namespace

// ---- Scan logs page ----------------------------------------------------------------------

ShowLogsPage::ShowLogsPage(GuiContext& context, QWidget* parent)
    : KestrinPage(context, kShowLogsPageId, parent), env_(ScanEnvironment::Of(context)) {
    if (!env_.navigator) env_.navigator = this;
    SubscribeEvent(31);
}

void ShowLogsPage::InitPage() {
    KestrinPage::InitPage();
    model_ = new QStandardItemModel(0, 6);
    model_->setHorizontalHeaderLabels(
        {"", env_.text(613), env_.text(619), env_.text(614), env_.text(615), env_.text(616)});
    list_ = MakeReportList(this, 1282, QRect(0, 0, 846, 333), model_);
    list_->setColumnHidden(0, true);
    // A fifth of the width each, never less than the heading needs; the last column takes
    // what is left, so a scroll bar never cuts its heading.
    const int column = int(list_->viewport()->width() * 0.2);
    for (int c = 1; c <= 5; ++c)
        list_->setColumnWidth(c, std::max(column, list_->horizontalHeader()->sectionSizeHint(c)));
    list_->horizontalHeader()->setStretchLastSection(true);
    show_ = MakeButton(this, 1280, "Show Scan Logs", 571, QRect(QPoint(275, 339), QPoint(449, 375)));
    export_ = MakeButton(this, 1281, "Export", 331, QRect(QPoint(475, 339), QPoint(574, 375)));
    connect(show_, &QAbstractButton::clicked, this, [this] {
        const QModelIndexList selected = list_->selectionModel()->selectedRows();
        if (!selected.isEmpty()) ShowDetails(selected.front().row());
    });
    connect(export_, &QAbstractButton::clicked, this, &ShowLogsPage::Export);
    connect(list_, &QAbstractItemView::doubleClicked, this,
            [this](const QModelIndex& index) { ShowDetails(index.row()); });
    FollowService(kAwayNoticePlace, {show_, export_});
}

ShowLogsPage::~ShowLogsPage() {
    env_.bridge.SendRequest(MakeStopProcessRequest(ServiceRequestKind::PageScanLogs));
}

void ShowLogsPage::Clear() {
    if (!model_) return;
    model_->removeRows(0, model_->rowCount());
    records_.clear();
}

void ShowLogsPage::showEvent(QShowEvent* event) {
    KestrinPage::showEvent(event);
    OnServiceAway(ServiceAway());
}

void ShowLogsPage::OnServiceAway(bool away) {
    Clear();
    if (!away) env_.bridge.SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::PageScanLogs));
}

void ShowLogsPage::hideEvent(QHideEvent* event) {
    KestrinPage::hideEvent(event);
    Clear();
    env_.bridge.SendRequest(MakeStopProcessRequest(ServiceRequestKind::PageScanLogs));
}

void ShowLogsPage::OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) {
    auto* page = dynamic_cast<ServiceScanLogsEventArgument*>(argument);
    if (kind != 31 || !page || !model_) return;
    if (records_.empty() && !page->IsFirstPage) return;
    if (page->IsFirstPage) Clear();
    const ExportTexts texts = env_.Texts();
    for (const ScanLog& log : page->Items) {
        records_.push_back(log);
        const int type_text = ScanTypeTextId(log.ScanType);
        model_->appendRow({new QStandardItem(FormatCount(log.TaskId)),
                           new QStandardItem(FormatLogTime(log.StartDate)),
                           new QStandardItem(LogStopTimeText(log, texts)),
                           new QStandardItem(type_text ? env_.text(type_text) : QString()),
                           new QStandardItem(FormatCount(log.ScannedObjectsCount)),
                           new QStandardItem(FormatCount(log.InfectedObjectsCount))});
    }
}

void ShowLogsPage::ShowDetails(int row) {
    if (row < 0 || row >= int(records_.size())) return;
    ScanLogsDetailDialog dialog(env_, records_[row], window());
    env_.RunModal(dialog);
}

void ShowLogsPage::Export() {
    env_.Export(this, "ScanLogs.txt", ScanLogsExportText(records_, env_.Texts()));
}

void ShowLogsPage::Draw(int frame, QPainter& painter, int width, int height) {
    KestrinPage::Draw(frame, painter, width, height);
}

// ---- Log detail dialog -------------------------------------------------------------------

ScanLogsDetailDialog::ScanLogsDetailDialog(ScanEnvironment& env, const ScanLog& log, QWidget* parent)
    : KestrinPage(env.context, kScanLogsDetailDialogId, parent), env_(env), log_(log) {
    // A modal window, unlike the pages.
    setWindowFlags(Qt::Dialog);
    SubscribeEvent(32);
    setWindowTitle("Scan Logs");
    resize(DluX(544), DluY(333));
    model_ = new QStandardItemModel(0, 1);
    model_->setHorizontalHeaderLabels({"Log"});
    list_ = MakeReportList(this, 1283, QRect(DluX(7), DluY(7), DluX(530), DluY(287)), model_);
    list_->setShowGrid(true);
    list_->setColumnWidth(0, list_->viewport()->width());
    list_->horizontalHeader()->setStretchLastSection(true);
    // The list's client area, its header included.
    const int h = list_->contentsRect().height();
    export_ = MakeButton(this, 1284, "Export", 331, QRect(QPoint(200, h + 20), QPoint(361, h + 64)));
    done_ = MakeButton(this, 1292, "Done", 339, QRect(QPoint(387, h + 20), QPoint(548, h + 64)));
    connect(export_, &QAbstractButton::clicked, this, &ScanLogsDetailDialog::Export);
    connect(done_, &QAbstractButton::clicked, this, &ScanLogsDetailDialog::Done);
    listing_ = true;
    env_.bridge.SendRequest(MakeScanLogDetailsRequest(log_.TaskId));
}

ScanLogsDetailDialog::~ScanLogsDetailDialog() {
    env_.bridge.SendRequest(MakeStopProcessRequest(ServiceRequestKind::PageScanLogDetails));
}

void ScanLogsDetailDialog::OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) {
    auto* page = dynamic_cast<ServiceScanLogDetailsEventArgument*>(argument);
    if (kind != 32 || !page) return;
    // Pages of another task's stream (the live threat list asks for its task's details
    // too) are not this log's.
    for (const ScanLogDetail& detail : page->Items)
        if (detail.TaskId != log_.TaskId) return;
    if (page->Items.empty() && !listing_) return;
    if (model_->rowCount() == 0 && !page->IsFirstPage) return;
    const ExportTexts texts = env_.Texts();
    if (page->IsFirstPage) {
        model_->removeRows(0, model_->rowCount());
        records_.clear();
        for (const QString& line : LogSummaryLines(log_, texts)) {
            auto* item = new QStandardItem(line);
            item->setTextAlignment(Qt::AlignCenter);
            model_->appendRow(item);
        }
    }
    for (const ScanLogDetail& detail : page->Items) {
        records_.push_back(detail);
        auto* item = new QStandardItem(LogDetailLine(detail, texts));
        item->setTextAlignment(Qt::AlignCenter);
        model_->appendRow(item);
    }
    if (page->IsLastPage) listing_ = false;
}

QStringList ScanLogsDetailDialog::Lines() const {
    QStringList lines;
    for (int r = 0; r < model_->rowCount(); ++r) lines << model_->item(r, 0)->text();
    return lines;
}

void ScanLogsDetailDialog::Export() {
    env_.Export(this, "LogDetails.txt", LogDetailsExportText(log_, records_, env_.Texts()));
}

void ScanLogsDetailDialog::Draw(int frame, QPainter& painter, int width, int height) {
    KestrinPage::Draw(frame, painter, width, height);
}

}  // namespace Velnor::Gui
