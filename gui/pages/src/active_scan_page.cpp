#include <QShowEvent>

#include <ctime>

#include "gui/pages/settings_password.h"
#include "scan_support.h"

namespace Velnor::Gui {

using namespace scan_detail;

namespace {
constexpr int kBand = 50;
constexpr int kCentreX = 550 / 2;
constexpr int kCentreY = (375 - kBand) / 2;
}  // namespace

ActiveScanPage::ActiveScanPage(ScanEnvironment& env, const ScanTaskRecord& task, QWidget* parent)
    : GuiDialog(env.bridge, kActiveScanPageId, parent),
      env_(env),
      task_id_(task.task_id),
      scan_type_(task.scan_type),
      start_time_(task.start_time),
      name_(task.name) {
    EmbedAsPage(this);
    SubscribeEvent(4);
    SubscribeEvent(46);
    resize(550, 375);
    new_scan_ = MakeButton(this, 1290, "New Scan", 534, QRect(DluX(10), DluY(204), DluX(60), DluY(18)));
    pause_ = MakeButton(this, 1289, "Pause", 572, QRect(DluX(79), DluY(204), DluX(60), DluY(18)));
    cancel_ = MakeButton(this, 1288, "Cancel", 574, QRect(DluX(151), DluY(204), DluX(60), DluY(18)));
    details_ = MakeButton(this, 1287, "Details", 571, QRect(DluX(223), DluY(204), DluX(60), DluY(18)));
    connect(details_, &QAbstractButton::clicked, this, [this] { results_->show(); });
    connect(cancel_, &QAbstractButton::clicked, this, &ActiveScanPage::Stop);
    connect(new_scan_, &QAbstractButton::clicked, this, &ActiveScanPage::NewScan);

    const int cx = kCentreX, cy = kCentreY;
    progress_ = new Kestrin::UI::AdvancedProgressControl(this);
    progress_->setObjectName("5000");
    progress_->setGeometry(cx - 85, cy - 85, 170, 170);
    progress_->show_main_ring = true;
    // Nothing is done before the first file: the ring starts at 0.
    progress_->status_text = PercentCaption(0.0);
    progress_->show();
    auto box = [](int l, int t, int r, int b) { return QRect(l, t, r - l, b - t); };
    scanned_ = MakeText(this, 1261, box(50, cy - 15, 170, cy + 15), "0");
    detected_ = MakeText(this, 1260, box(380, cy - 15, 500, cy + 15), "0", Kestrin::UI::kFar);
    status_ = MakeText(this, 1262, box(0, 257, 550, 277), env_.text(381), Kestrin::UI::kCentre);
    current_ = MakeText(this, 1265, box(0, 280, 550, 298), " ", Kestrin::UI::kCentre);
    current_->trimming = Kestrin::UI::kTrimPath;
    title_ = MakeText(this, 1285, box(0, 35, 550, 60), " ", Kestrin::UI::kCentre);
    title_->font.SetSize(16);
    title_->font.style = Kestrin::UI::Font::kBold;
    subtitle_ = MakeText(this, 1285, box(0, 55, 550, 75), " ", Kestrin::UI::kCentre);
    subtitle_->font.SetSize(13);
    subtitle_->font.style = Kestrin::UI::Font::kBold;

    results_ = new ScanResultDialog(env_, task_id_, parent ? parent->window() : nullptr);
    results_->setWindowTitle(env_.text(417));
    results_->hide();
    new_scan_->hide();
    pause_->hide();
    ApplyScanType();
}

ActiveScanPage::~ActiveScanPage() { delete results_; }

void ActiveScanPage::TaskGone() {
    task_live_ = false;
    Bridge().Unsubscribe(this);
    env_.EndStopPrompts(this);
    results_->TaskGone();
    results_->hide();
}

void ActiveScanPage::ShowFinished(int64_t scanned, int64_t detected) {
    TaskGone();
    progress_->owner_value = scanned;
    progress_->found_count = detected;
    progress_->status_text = PercentCaption(100.0);
    progress_->percent = 100;
    progress_->Invalidate();
    progress_->update();
    SetText(scanned_, FormatCount(scanned));
    SetText(detected_, FormatCount(detected));
    // "Scanning is completed", and no file under way.
    SetText(status_, env_.text(408));
    SetText(current_, " ");
    for (QWidget* button : {static_cast<QWidget*>(cancel_), static_cast<QWidget*>(new_scan_)})
        button->setEnabled(false);
}

Kestrin::UI::BasicButton* ActiveScanPage::Button(int id) const {
    switch (id) {
        case 1287: return details_;
        case 1288: return cancel_;
        case 1289: return pause_;
        case 1290: return new_scan_;
        default: return nullptr;
    }
}

Kestrin::UI::AdvancedText* ActiveScanPage::Text(int id) const {
    switch (id) {
        case 1261: return scanned_;
        case 1260: return detected_;
        case 1262: return status_;
        case 1265: return current_;
        case 1285: return title_;
        case 1286: return subtitle_;  // the second text of id 1285
        default: return nullptr;
    }
}

void ActiveScanPage::ApplyScanType() {
    switch (scan_type_) {
        case 1:
        case 3:
            SetText(subtitle_, Qs(name_));
            SetText(title_, env_.text(scan_type_ == 1 ? 412 : 413));
            new_scan_->show();
            subtitle_->show();
            new_scan_allowed_ = true;
            break;
        case 4:
        case 5:
            SetText(title_, env_.text(scan_type_ == 4 ? 414 : 415));
            new_scan_->hide();
            subtitle_->hide();
            new_scan_allowed_ = false;
            break;
        default:
            break;
    }
    LayoutButtons();
}

void ActiveScanPage::LayoutButtons() {
    std::vector<QWidget*> row;
    if (new_scan_allowed_) row.push_back(new_scan_);
    row.push_back(cancel_);
    row.push_back(details_);
    const int width = 100, height = 25, gap = 10, n = int(row.size());
    const int b = current_->geometry().bottom() + 1;
    const int top = b + (this->height() - b) / 2 - height / 2;
    int left = kCentreX - (gap * (n - 1) + width * n) / 2;
    for (QWidget* button : row) {
        button->setGeometry(left, top, width, height);
        left += width + gap;
    }
}

void ActiveScanPage::StartClock() {
    if (start_time_ == 0) start_time_ = int64_t(std::time(nullptr));
    progress_->StartClock(start_time_);
}

void ActiveScanPage::showEvent(QShowEvent* event) {
    GuiDialog::showEvent(event);
    SendRequest(MakeLastScanValuesRequest(task_id_))->Then([this](const ServiceResponse& reply) {
        auto values = reply.ArgumentAs<ServiceGetLastScanValuesResponse>();
        if (!values || values->TaskId != task_id_ || !task_live_) return;
        StartClock();
        // The values count in the service's scale: read in any other, a page shown in the
        // middle of a scan would stand near 100 % until the next file came.
        TakeScale(values->MaxProgress);
        ShowScanValues({values->TaskId, values->DetectionCount, values->InfectedObjectCount,
                        values->CurrentPath, values->Progress});
    });
}

void ActiveScanPage::TakeScale(int64_t max_progress) {
    if (scale_ != 100 || max_progress <= 0 || uint64_t(max_progress) == scale_) return;
    scale_ = uint64_t(max_progress);
    progress_->Invalidate();
}

void ActiveScanPage::ShowScanValues(const Values& values) {
    const double shown = ShownPercent(uint64_t(std::max<int64_t>(values.progress, 0)), scale_);
    progress_->owner_value = values.scanned;
    progress_->found_count = values.detected;
    progress_->current_item_text = Qs(values.path);
    progress_->status_text = PercentCaption(shown);
    progress_->percent = uint64_t(shown);
    progress_->Invalidate();
    SetText(scanned_, FormatCount(values.scanned));
    SetText(detected_, FormatCount(values.detected));
    SetText(current_, Qs(values.path));
}

void ActiveScanPage::OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) {
    if (!task_live_) return;
    if (kind == 46) {
        auto* refused = dynamic_cast<ServiceStopScanResponse*>(argument);
        if (!refused || !refused->StopRefused) return;
        env_.StopRefused(task_id_);
        // The task may end while the prompt is open: then the answer does nothing.
        if (!env_.AskSettingsPassword(this) || !task_live_) return;
        // The other live pages hear the same refused stop: their prompts close at once.
        // Prompts of any later occasion open as usual.
        SettingsPasswordDialog::DismissNext();
        QMetaObject::invokeMethod(&env_.context, [] { SettingsPasswordDialog::CancelDismiss(); },
                                  Qt::QueuedConnection);
        env_.StopTaskWithPassword(task_id_);
        return;
    }
    if (kind != 4) return;
    auto* file = dynamic_cast<ServiceFileEndEventArgument*>(argument);
    if (!file || file->Type == 2 || file->TaskId != task_id_) return;
    if (scale_ == 100) StartClock();
    TakeScale(file->MaxProgress);
    // The scanned count is the file-end event's InfectedObjectCount field (see the wire
    // order of the event); the detections are its DetectionCount.
    ShowScanValues({file->TaskId, file->DetectionCount, file->InfectedObjectCount, file->Path,
                    file->Progress});
    const int percent = int(double(std::max<int64_t>(file->Progress, 0)) * 100.0 / double(scale_));
    results_->AddDetectedFile(*file);
    results_->ShowProgress(file->TaskId, percent, file->Path);
}

void ActiveScanPage::Stop() {
    // The task may end while the question is open: then the answer does nothing.
    if (!env_.AskYesNo(this, env_.text(405), env_.text(404)) || !task_live_) return;
    env_.StopTask(task_id_);
}

void ActiveScanPage::NewScan() {
    if (scan_type_ == 1) {
        StartCustomScan(env_, this);
    } else if (scan_type_ == 3) {
        SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::GetLogicalDrives))
            ->Then([this](const ServiceResponse& reply) { OfferRemovableDrives(env_, reply, this); });
    }
}

void ActiveScanPage::Draw(int, QPainter& painter, int width, int height) {
    painter.setRenderHint(QPainter::Antialiasing, true);
    const int cx = kCentreX, cy = kCentreY;
    FillRoundBand(painter, QRectF(0, cy - 25, 550, 50), 10, 0xFFF3F3F4);
    DrawIcon(painter, 560, QRectF(10, cy - 15, 30, 30), 0xFF424242);
    DrawIcon(painter, 561, QRectF(510, cy - 15, 30, 30), 0xFF424242);
    const QRectF disc(cx - 85, cy - 85, 170, 170);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawEllipse(disc);
    FillEllipseRing(painter, disc, 0xFFF3F3F4, 25);
    FillEllipseRing(painter, disc.adjusted(40, 40, -40, -40), 0xFF7C7D80, 7);
}

}  // namespace Velnor::Gui
