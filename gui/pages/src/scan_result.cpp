#include <QFontMetricsF>
#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QProgressBar>
#include <QShowEvent>
#include <QStandardItemModel>
#include <QWindow>

#include "scan_support.h"

namespace Velnor::Gui {

using namespace scan_detail;

namespace {

// Menu 208 "Recommended Operation": command, menu text, action.
struct ActionSpec {
    int command;
    const char* text;
    int action;
};
constexpr ActionSpec kActions[4] = {
    {32784, "Add to quarantine", 0}, {32778, "Delete", 1}, {32785, "Restore", 2}, {32772, "Scan off", 3},
};

constexpr int kHeader = 50;

void SetBarError(QProgressBar* bar, bool error) {
    bar->setProperty("error", error);
    bar->setStyleSheet(error ? "QProgressBar::chunk { background: #ED1C24; }"
                             : "QProgressBar::chunk { background: #06B025; }");
}

}  // namespace

// ---- Live threat list --------------------------------------------------------------------

ScanResultDialog::ScanResultDialog(ScanEnvironment& env, int64_t task_id, QWidget* parent)
    : KestrinPage(env.context, kScanResultDialogId, parent), env_(env), task_id_(task_id) {
    SubscribeEvent(23);
    SubscribeEvent(32);
    // A window of its own over the main window, unlike the pages.
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    resize(DluX(430), DluY(330));
    const int W = width(), H = height();

    list_ = new Kestrin::UI::AdvancedListCtrl(this);
    list_->setObjectName("1147");
    list_->setGeometry(DluX(7), DluY(110), DluX(415), DluY(190));
    model_ = new QStandardItemModel(0, 4, list_);
    model_->setHorizontalHeaderLabels({env_.text(489), env_.text(388), env_.text(491), env_.text(493)});
    list_->setModel(model_);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->verticalHeader()->hide();
    const double fractions[4] = {0.25, 0.35, 0.20, 0.196};
    for (int c = 0; c < 4; ++c) list_->setColumnWidth(c, int(list_->width() * fractions[c]));
    menu_ = new QMenu(this);
    QMenu* operations = menu_->addMenu("Recommended Operation");
    for (const ActionSpec& spec : kActions) {
        QAction* action = operations->addAction(spec.text);
        action->setData(spec.command);
        const int chosen = spec.action;
        connect(action, &QAction::triggered, this,
                [this, chosen] { SetRowAction(list_->ClickedRow(), chosen); });
    }
    list_->SetMenu(menu_);

    progress_ = new QProgressBar(this);
    progress_->setObjectName("1213");
    progress_->setGeometry(DluX(7), DluY(85), DluX(415), DluY(14));
    progress_->setRange(0, 100);
    progress_->setTextVisible(false);
    SetBarError(progress_, false);

    close_ = new Kestrin::UI::LinkButton(this);
    close_->setObjectName("667");
    close_->LoadImage(140);
    close_->setGeometry(W - 35, 15, 20, 20);
    connect(close_, &QAbstractButton::clicked, this, &QWidget::hide);

    // Wider than the layout's 100: the upper-case title does not fit 100 at 14 px.
    title_ = MakeText(this, 1153, QRect(45, 0, 200, 50), env_.text(668));
    title_->font.SetSize(14);
    title_->text_colour = 0xFFFFFFFF;
    title_->background_colour = 0xFF005475;
    // The full width, on two lines where needed: the whole sentence shows.
    summary_ = MakeText(this, 1146, QRect(10, 60, W - 20, 35), env_.text(505));
    summary_->word_wrap = true;
    summary_->background_colour = 0xFFFFFFFF;
    current_ = MakeText(this, 1211, QRect(DluX(7), 110, DluX(415), 18), "", Kestrin::UI::kCentre);
    current_->trimming = Kestrin::UI::kTrimPath;

    auto* ok = MakeButton(this, 1148, "OK", 0, QRect(W - DluX(50) - 3, H - 30, 64, 20));
    auto* stop = MakeButton(this, 1215, "Stop", 0, QRect(W - DluX(50) - DluX(50) - 6, H - 30, 64, 20));
    connect(ok, &QAbstractButton::clicked, this, &QWidget::hide);
    connect(stop, &QAbstractButton::clicked, this, &ScanResultDialog::Stop);
    // Pause (1214), Apply (666), Cancel (1144) and 1149-1152 stay hidden on this dialog;
    // Apply is reached through its command only.
}

void ScanResultDialog::showEvent(QShowEvent* event) {
    KestrinPage::showEvent(event);
    if (QWidget* owner = parentWidget()) {
        const QRect area(owner->mapToGlobal(QPoint(0, 0)), owner->size());
        move(area.center() - rect().center());
    }
    env_.bridge.SendRequest(MakeScanLogDetailsRequest(task_id_));
}

void ScanResultDialog::AppendRow(const ThreatRow& row) {
    rows_.push_back(row);
    QList<QStandardItem*> items{
        new QStandardItem(Qs(row.ThreatName)), new QStandardItem(Qs(row.FileName)),
        new QStandardItem(QString::asprintf("%% %d", row.Potentiality)),
        new QStandardItem(env_.text(ScanLogActionTextId(row.Action)))};
    model_->appendRow(items);
}

void ScanResultDialog::AddDetectedFile(const ServiceFileEndEventArgument& event) {
    if (event.IsInfected) {
        ThreatRow row;
        row.TaskId = event.TaskId;
        row.Potentiality = event.CompletionPercent;
        row.FileName = event.Path;
        row.ThreatName = event.ThreatName;
        row.Found = event.CompletionFlag ? 1 : 0;
        row.QuarantineId = event.QuarantineId;
        AppendRow(row);
    }
    detected_ = event.DetectionCount;
    scanned_ = event.InfectedObjectCount;
}

void ScanResultDialog::ShowProgress(int64_t task_id, int percent, const std::u16string& path) {
    const bool error = task_id == task_id_ && detected_ > 0;
    if (error) SetBarError(progress_, true);
    progress_->setValue(std::clamp(percent, 0, 100));
    SetText(current_, Qs(path));
    SetText(summary_, env_.text(error ? 506 : 505));
}

void ScanResultDialog::OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) {
    if (kind == 23) {
        auto* pause = dynamic_cast<ServiceScanTaskPauseEventArguments*>(argument);
        if (!pause || pause->TaskId != task_id_) return;
        progress_->setRange(0, pause->IsPaused ? 0 : 100);
        if (!pause->IsPaused) SetBarError(progress_, detected_ > 0);
        return;
    }
    if (kind != 32) return;
    auto* page = dynamic_cast<ServiceScanLogDetailsEventArgument*>(argument);
    if (!page) return;
    if (!page->Items.empty() && page->Items.front().TaskId != task_id_) return;
    details_.insert(details_.end(), page->Items.begin(), page->Items.end());
    if (page->IsLastPage) BuildRowsFromDetails();
}

void ScanResultDialog::BuildRowsFromDetails() {
    for (const ScanLogDetail& detail : details_) {
        const bool listed = std::any_of(rows_.begin(), rows_.end(), [&](const ThreatRow& row) {
            return row.FileName == detail.FileName;
        });
        if (listed) continue;
        ThreatRow row;
        row.TaskId = detail.TaskId;
        row.FileName = detail.FileName;
        row.ThreatName = detail.MalwareName;
        row.QuarantineId = detail.QuarantineId;
        AppendRow(row);
        ++detected_;
    }
}

void ScanResultDialog::SetRowAction(int row, int action) {
    if (row < 0 || row >= int(rows_.size())) return;
    rows_[row].Action = action;
    model_->item(row, 3)->setText(env_.text(ScanLogActionTextId(action)));
}

void ScanResultDialog::Apply() {
    const ThreatActionLists lists = SplitThreatActions(rows_);
    if (!lists.Delete.empty())
        env_.bridge.SendRequest(MakeIdListActionRequest(ServiceRequestKind::DeleteQuarantineItems, lists.Delete, false));
    if (!lists.Restore.empty())
        env_.bridge.SendRequest(MakeIdListActionRequest(ServiceRequestKind::RestoreQuarantineItems, lists.Restore, false));
    if (!lists.WhiteList.empty())
        env_.bridge.SendRequest(MakeIdListActionRequest(ServiceRequestKind::RestoreQuarantineItemsEx, lists.WhiteList, false));
    env_.Tell(this, env_.text(504), env_.text(1));
    hide();
}

void ScanResultDialog::TaskGone() {
    task_live_ = false;
    env_.EndStopPrompts(this);
}

void ScanResultDialog::Stop() {
    // The task may end while the question is open: then the answer does nothing.
    if (!env_.AskYesNo(this, env_.text(405), env_.text(404)) || !task_live_) return;
    env_.StopTask(task_id_);
}

void ScanResultDialog::mousePressEvent(QMouseEvent* event) {
    const QPoint at = event->position().toPoint();
    if (event->button() == Qt::LeftButton && at.y() < kHeader && !close_->geometry().contains(at)) {
        // The header band moves the dialog.
        if (windowHandle() && windowHandle()->startSystemMove()) return;
        dragging_ = true;
        drag_from_ = event->globalPosition().toPoint() - pos();
        return;
    }
    KestrinPage::mousePressEvent(event);
}

void ScanResultDialog::mouseMoveEvent(QMouseEvent* event) {
    if (dragging_ && (event->buttons() & Qt::LeftButton)) {
        move(event->globalPosition().toPoint() - drag_from_);
        return;
    }
    dragging_ = false;
    KestrinPage::mouseMoveEvent(event);
}

void ScanResultDialog::Draw(int frame, QPainter& painter, int width, int height) {
    KestrinPage::Draw(frame, painter, width, height);
    FillBox(painter, QRectF(0, 0, width, kHeader), 0xFF005475);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(Kestrin::UI::ToColor(0xFFDDDDDD), 1));
    painter.drawLine(10, 97, width - 10, 97);
    painter.setPen(QPen(Kestrin::UI::ToColor(0xFF005475), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(0, 0, width - 1, height - 1);
    painter.setRenderHint(QPainter::Antialiasing, true);
    DrawIcon(painter, 511, QRectF(10, 10, 25, 32), 0xFFFFFFFF);
}

// ---- Result page -------------------------------------------------------------------------

namespace {
constexpr int kCentreX = 550 / 2;
constexpr int kCentreY = (375 - 50) / 2;
constexpr int kScanStoppedText = 9010;
constexpr int kScanNotFinishedText = 9080;
// The shield of a scan that did not look at everything it was given: no check mark.
constexpr int kNotFinishedImage = 9080;
constexpr Kestrin::UI::Argb kStoppedColour = 0xFFF7941E;
}  // namespace

ScanResultPage::ScanResultPage(ScanEnvironment& env, const ScanLog& log, QWidget* parent,
                               bool stopped)
    : KestrinPage(env.context, kScanResultPageId, parent), env_(env), log_(log) {
    resize(550, 375);
    ok_ = MakeButton(this, 1257, "OK", 0, QRect(DluX(115), DluY(203), DluX(50), DluY(14)));
    logs_ = MakeButton(this, 1256, "Scan Logs", 0, QRect(DluX(175), DluY(203), DluX(78), DluY(14)));
    connect(ok_, &QAbstractButton::clicked, this, &ScanResultPage::Acknowledge);
    connect(logs_, &QAbstractButton::clicked, this, &ScanResultPage::ShowLogs);
    title_ = MakeText(this, 1285, QRect(0, 35, 550, 25), " ", Kestrin::UI::kCentre);
    title_->font.SetSize(16);
    title_->font.style = Kestrin::UI::Font::kBold;
    subtitle_ = MakeText(this, 1285, QRect(0, 55, 550, 20), " ", Kestrin::UI::kCentre);
    subtitle_->font.SetSize(13);
    subtitle_->font.style = Kestrin::UI::Font::kBold;
    subtitle_->trimming = Kestrin::UI::kTrimPath;

    const bool clean = log_.InfectedObjectsCount < 1;
    verdict_colour_ = clean ? 0xFF75B243 : 0xFFED1C24;
    verdict_text_ = env_.text(clean ? 590 : 589);
    if (stopped || log_.EndState != ScanEndFinished) {
        // Not every file was looked at: the verdict says the scan was stopped (by a user) or
        // did not finish (the service's stop, its end, an error cut it short); the counts say
        // what was scanned and found before.
        verdict_colour_ = kStoppedColour;
        verdict_image_ = kNotFinishedImage;
        const bool by_user = stopped || log_.EndState == ScanEndStopped;
        verdict_text_ = env_.text(by_user ? kScanStoppedText : kScanNotFinishedText);
    }
    switch (log_.ScanType) {
        case 1:
        case 3:
            SetText(subtitle_, Qs(log_.TaskName));
            SetText(title_, env_.text(log_.ScanType == 1 ? 412 : 413));
            break;
        case 4:
        case 5:
            SetText(title_, env_.text(log_.ScanType == 4 ? 414 : 415));
            break;
        default:
            break;
    }
}

void ScanResultPage::Acknowledge() {
    env_.bridge.SendRequest(MakeCompleteScanTaskRequest(log_.TaskId));
    auto* progress = qobject_cast<ScanProgressPage*>(parentWidget());
    if ((log_.ScanType == 1 || log_.ScanType == 3) && progress) {
        progress->RemoveTask(log_.TaskId);
        return;
    }
    env_.navigate(kScanPageId);
}

void ScanResultPage::ShowLogs() {
    ScanLogsDetailDialog dialog(env_, log_, window());
    env_.RunModal(dialog);
}

QRectF ScanResultPage::Ring() { return QRectF(kCentreX - 85, kCentreY - 85, 170, 170); }

QRectF ScanResultPage::VerdictBox() const {
    // Whatever its length, the verdict stands centred under the ring.
    const QFontMetricsF metrics(VerdictFont());
    const qreal width = metrics.horizontalAdvance(verdict_text_);
    return QRectF(Ring().center().x() - width / 2, kCentreY + 100, width, metrics.height());
}

QFont ScanResultPage::VerdictFont() { return PixelFont(15, Kestrin::UI::Font::kBold); }

void ScanResultPage::Draw(int frame, QPainter& painter, int width, int height) {
    // No page background of its own: the result stands on the progress page, whose body and
    // corner image show through (a second corner image would be cut by this page's edge).
    const int cy = kCentreY;
    painter.setRenderHint(QPainter::Antialiasing, true);
    FillRoundBand(painter, QRectF(0, cy - 55, 550, 110), 10, 0xFFF3F3F4);
    DrawIcon(painter, 560, QRectF(10, cy - 40, 30, 30), 0xFF424242);
    DrawIcon(painter, 532, QRectF(10, cy + 10, 30, 30), 0xFF424242);
    DrawIcon(painter, 521, QRectF(510, cy - 40, 30, 30), 0xFF424242);
    DrawIcon(painter, 513, QRectF(510, cy + 10, 25, 33), 0xFF424242);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(Kestrin::UI::ToColor(0xFFECECED), 1));
    painter.drawLine(10, cy, 300, cy);
    painter.restore();
    const QRectF disc = Ring();
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawEllipse(disc);
    FillEllipseRing(painter, disc, 0xFFF3F3F4, 25);
    FillEllipseRing(painter, disc, 0xFFECECED, 1);
    const QRectF inner = disc.adjusted(40, 40, -40, -40);
    FillEllipseRing(painter, inner, verdict_colour_, 2.5);
    DrawIcon(painter, verdict_image_, inner.adjusted(23, 15, -23, -15), verdict_colour_);

    const QFont a = VerdictFont(), b = PixelFont(10),
                d = PixelFont(13, Kestrin::UI::Font::kBold);
    const Argb black = 0xFF000000;
    const int64_t scanned = log_.ScannedObjectsCount, detected = log_.InfectedObjectsCount;
    DrawTextAt(painter, FormatCount(scanned) + " ", d, black, QPointF(50, cy - 43));
    DrawTextAt(painter, FormatCount(detected) + " ", d, black, QPointF(495, cy - 43), true);
    DrawTextAt(painter, verdict_text_, a, verdict_colour_, VerdictBox().topLeft());
    DrawTextAt(painter, FormatDuration(log_.EndDate - log_.StartDate), d, black, QPointF(50, cy + 10));
    DrawTextAt(painter, env_.text(638), b, black, QPointF(50, cy - 25));
    DrawTextAt(painter, env_.text(639), b, black, QPointF(495, cy - 25), true);
    DrawTextAt(painter, env_.text(366), b, black, QPointF(50, cy + 28));
    DrawTextAt(painter, FormatCount(detected) + " ", d, black, QPointF(495, cy + 10), true);
    DrawTextAt(painter, env_.text(640), b, black, QPointF(495, cy + 28), true);
}

}  // namespace Velnor::Gui
