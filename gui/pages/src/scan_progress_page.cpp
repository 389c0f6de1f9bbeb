#include <QProgressBar>
#include <QTimer>
#include <QHideEvent>
#include <QShowEvent>

#include <algorithm>
#include <ctime>

#include "scan_support.h"

namespace Velnor::Gui {

using namespace scan_detail;

// ---- Task records -----------------------------------------------------------------------

ScanTaskRecord::ScanTaskRecord(ScanEnvironment& env, ScanProgressPage* owner)
    : env_(env), owner_(owner) {}

ScanTaskRecord::~ScanTaskRecord() { DropPages(); }

void ScanTaskRecord::DropPages() {
    if (active_) active_->TaskGone();
    env_.Dispose(active_);
    env_.Dispose(result_);
    active_ = nullptr;
    result_ = nullptr;
}

ScanLog ScanTaskRecord::AsLog() const {
    ScanLog log;
    log.TaskId = task_id;
    log.StartDate = start_time;
    log.EndDate = end_time;
    log.ScanType = scan_type;
    log.ScannedObjectsCount = scanned;
    log.InfectedObjectsCount = infected;
    log.IsCompleted = completed;
    log.TaskName = name;
    log.EndState = end_state;
    return log;
}

QWidget* ScanTaskRecord::Page() const {
    if (result_) return result_.data();
    return active_.data();
}

void ScanTaskRecord::Place(QWidget* page) {
    page->setGeometry(150, 5, 550, 375);
}

void ScanTaskRecord::ShowTaskPage() {
    if (end_time == 0) {
        active_ = new ActiveScanPage(env_, *this, owner_);
        Place(active_);
    } else {
        result_ = new ScanResultPage(env_, AsLog(), owner_, stopped);
        Place(result_);
    }
}

void ScanTaskRecord::Finish(const ScanLog& log) {
    finishing = false;
    start_time = log.StartDate;
    end_time = log.EndDate;
    scanned = log.ScannedObjectsCount;
    infected = log.InfectedObjectsCount;
    end_state = log.EndState;
    stopped = env_.TakeStopped(task_id);
    DropPages();
    result_ = new ScanResultPage(env_, log, owner_, stopped);
    Place(result_);
}

// ---- Scan progress page ----------------------------------------------------------------

ScanProgressPage::ScanProgressPage(GuiContext& context, QWidget* parent)
    : KestrinPage(context, kScanProgressPageId, parent), env_(ScanEnvironment::Of(context)) {
    if (!env_.navigator) env_.navigator = this;
    SubscribeEvent(1);
    SubscribeEvent(2);
}

bool ScanProgressPage::OnPageMessage(int message, int64_t wparam, int64_t lparam) {
    if (message == kSelectScanType) {
        SelectScanType(int(wparam));
        return true;
    }
    return KestrinPage::OnPageMessage(message, wparam, lparam);
}

void ScanProgressPage::InitPage() {
    KestrinPage::InitPage();
    auto arrow = [this](int id, uint32_t image, QRect box) {
        auto* link = new Kestrin::UI::LinkButton(this);
        link->setObjectName(QString::number(id));
        link->LoadImage(image);
        link->normal_colour = 0xFF58585A;
        link->image_colour = {0xFF58585A, 0xFF58585A, 0xFF58585A};
        link->setGeometry(box);
        link->hide();
        return link;
    };
    next_ = arrow(1258, 548, QRect(DluX(495), DluY(95), DluX(30), DluY(30)));
    previous_ = arrow(1259, 547, QRect(DluX(40), DluY(95), DluX(30), DluY(30)));
    connect(next_, &QAbstractButton::clicked, this, &ScanProgressPage::Next);
    connect(previous_, &QAbstractButton::clicked, this, &ScanProgressPage::Previous);
    limit_ = MakeText(this, 670, QRect(0, 100, width(), 15),
                      "You've reached concurrent scan limit. Scan has been queued.",
                      Kestrin::UI::kCentre);
    limit_->hide();
    progress_ = new QProgressBar(this);
    progress_->setObjectName("671");
    progress_->setGeometry(QRect(QPoint(330, 175), QPoint(530, 200)));
    progress_->setTextVisible(false);
    processing_ = MakeText(this, 672, QRect(QPoint(180, 135), QPoint(680, 160)), "Processing...",
                           Kestrin::UI::kCentre);
    counter_ = MakeText(this, 1293, QRect(0, 0, 50, 20), "");
    // Where "Processing..." would show.
    FollowService(processing_->geometry(), {});
}

void ScanProgressPage::SetWaiting(bool waiting) {
    processing_->setVisible(waiting);
    progress_->setVisible(waiting);
    // A range of 0..0 makes the bar a marquee.
    progress_->setRange(0, waiting ? 0 : 100);
}

void ScanProgressPage::showEvent(QShowEvent* event) {
    KestrinPage::showEvent(event);
    // A window restored from its minimised state shows the tasks it kept.
    if (!counter_ || event->spontaneous()) return;
    // The scan type is used once: showing the page again later starts nothing by itself.
    listed_type_ = pending_scan_type_;
    pending_scan_type_ = 0;
    // Without the service nothing is asked for: the page says that it is not connected. The
    // scan asked for starts if the service reports soon (a start that is still connecting, a
    // service that restarts), never whenever it comes back.
    if (ServiceAway()) {
        SetText(counter_, "");
        SetWaiting(false);
        asked_while_away_.start();
        return;
    }
    asked_while_away_.invalidate();
    ListTasks(true);
}

void ScanProgressPage::OnServiceAway(bool away) {
    if (!counter_) return;
    if (away) {
        // The tasks shown ended with the service, or go on unseen: none is shown as running.
        ++generation_;
        tasks_.clear();
        current_ = 0;
        SetText(counter_, "");
        next_->hide();
        previous_->hide();
        limit_->hide();
        SetWaiting(false);
        return;
    }
    // Back: the tasks of the type the page was shown for, as the service has them now; a
    // scan asked for while it was away starts only when it was asked for just now.
    const bool recent = asked_while_away_.isValid() && !asked_while_away_.hasExpired(env_.start_while_away_ms);
    asked_while_away_.invalidate();
    ListTasks(recent);
}

void ScanProgressPage::ListTasks(bool start_when_none) {
    SetText(counter_, "");
    SetWaiting(true);
    const int scan_type = listed_type_;
    const uint64_t generation = ++generation_;
    SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::GetScanLogsCount))
        ->Then([this, scan_type, start_when_none, generation](const ServiceResponse& reply) {
            auto count = reply.ArgumentAs<ServiceScanLogsCountResponse>();
            if (!count || generation != generation_ || !isVisible()) return;
            const int running = count->Count;
            SendRequest(MakeScanLogsWithTaskTypeRequest(scan_type))
                ->Then([this, scan_type, start_when_none, running, generation](const ServiceResponse& logs) {
                    if (generation != generation_ || !isVisible()) return;
                    OnPendingLogs(logs, scan_type, running, start_when_none);
                });
        });
    update();
}

void ScanProgressPage::hideEvent(QHideEvent* event) {
    KestrinPage::hideEvent(event);
    // Minimising the window hides the page too; its tasks stay for the restore.
    if (event->spontaneous()) return;
    ++generation_;
    if (counter_) SetText(counter_, "");
    current_ = 0;
    tasks_.clear();
}

void ScanProgressPage::OnPendingLogs(const ServiceResponse& reply, int scan_type, int running,
                                     bool start_when_none) {
    auto logs = reply.ArgumentAs<ServiceScanLogsWithTaskTypeResponse>();
    if (!logs) return;
    if (!logs->Items.empty()) SetWaiting(false);
    if (running > 15) {
        limit_->show();
        SetWaiting(false);
    } else {
        limit_->hide();
    }
    if (logs->Items.empty()) {
        next_->hide();
        previous_->hide();
        // Nothing to show, and the scan was asked for while the service was away: the user
        // chooses again on the scan page.
        if (start_when_none)
            StartScan(scan_type);
        else
            env_.navigate(kScanPageId);
        return;
    }
    for (const ScanLog& log : SortPendingLogs(logs->Items)) AddTaskFromLog(log);
    ShowTask(0);
}

void ScanProgressPage::StartScan(int scan_type) {
    switch (scan_type) {
        case 1:
            if (!StartCustomScan(env_, this)) env_.navigate(kScanPageId);
            return;
        case 3:
            // The drives are offered on the user-interface thread, once the reply is in.
            SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::GetLogicalDrives))
                ->Then([this](const ServiceResponse& reply) { OfferRemovableDrives(env_, reply, this); });
            return;
        case 4:
            env_.SendScanStart(ServiceRequest::MakeSimple(ServiceRequestKind::QuickScan), this);
            return;
        case 5:
            env_.SendScanStart(ServiceRequest::MakeSimple(ServiceRequestKind::FullScan), this);
            return;
        default:
            return;
    }
}

void ScanProgressPage::OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) {
    if (kind == 1) {
        auto* begin = dynamic_cast<ServiceTaskBeginEventArgument*>(argument);
        if (!begin || begin->Type == 2) return;
        SetWaiting(false);
        if (begin->TaskId > 0) {
            AddRunningTask(*begin);
            ShowTask(0);
        }
    } else if (kind == 2) {
        auto* end = dynamic_cast<ServiceScanTaskEndArgument*>(argument);
        if (!end || end->Type == 2) return;
        FinishTask(*end);
        if (!tasks_.empty()) {
            ShowTask(0);
            SetWaiting(false);
        }
    }
}

void ScanProgressPage::AddRunningTask(const ServiceTaskBeginEventArgument& begin) {
    for (const auto& task : tasks_)
        if (task->task_id == begin.TaskId) return;
    limit_->hide();
    SetWaiting(false);
    auto record = std::make_shared<ScanTaskRecord>(env_, this);
    record->task_id = begin.TaskId;
    record->scan_type = begin.Type;
    record->name = begin.TaskName;
    record->ShowTaskPage();
    tasks_.insert(tasks_.begin(), record);
    UpdateArrows();
}

void ScanProgressPage::AddTaskFromLog(const ScanLog& log) {
    for (const auto& task : tasks_)
        if (task->task_id == log.TaskId) return;
    limit_->hide();
    auto record = std::make_shared<ScanTaskRecord>(env_, this);
    record->task_id = log.TaskId;
    record->scan_type = log.ScanType;
    record->start_time = log.StartDate;
    record->end_time = log.EndDate;
    record->scanned = log.ScannedObjectsCount;
    record->infected = log.InfectedObjectsCount;
    record->completed = log.IsCompleted;
    record->end_state = log.EndState;
    record->name = log.TaskName;
    record->ShowTaskPage();
    tasks_.push_back(record);
    UpdateArrows();
}

void ScanProgressPage::FinishTask(const ServiceScanTaskEndArgument& end) {
    for (const auto& task : tasks_) {
        if (task->task_id != end.TaskId) continue;
        if ((!task->LivePage() && task->ResultPage()) || task->finishing) return;
        ScanLog log;
        log.TaskId = end.TaskId;
        log.ScanType = end.Type;
        log.StartDate = end.StartTime;
        log.EndDate = end.EndTime;
        log.ScannedObjectsCount = end.ScannedObjectCount;
        log.InfectedObjectsCount = end.InfectedObjectCount;
        log.TaskName = task->name;
        log.EndState = end.EndState;
        ActiveScanPage* live = task->LivePage();
        // A task watched to its end shows done a moment first; one this window stopped, or
        // that did not run to its end, shows its result at once.
        if (live && live->isVisible() && env_.finished_hold_ms > 0 && !env_.IsStopping(end.TaskId) &&
            end.EndState == ScanEndFinished) {
            task->finishing = true;
            live->ShowFinished(end.ScannedObjectCount, end.InfectedObjectCount);
            QTimer::singleShot(env_.finished_hold_ms, this, [this, weak = std::weak_ptr(task), log] {
                const auto held = weak.lock();
                if (!held) return;  // the list was dropped meanwhile
                held->Finish(log);
                ShowTask(current_);
            });
            return;
        }
        task->Finish(log);
        return;
    }
}

void ScanProgressPage::ShowTask(int index) {
    current_ = index;
    for (size_t k = 0; k < tasks_.size(); ++k)
        if (QWidget* page = tasks_[k]->Page()) page->setVisible(int(k) == index);
    SetText(counter_, tasks_.empty() ? QString() : TaskCounterText(current_, int(tasks_.size())));
}

void ScanProgressPage::Previous() { ShowTask(PreviousIndex(current_, int(tasks_.size()))); }
void ScanProgressPage::Next() { ShowTask(NextIndex(current_, int(tasks_.size()))); }

void ScanProgressPage::UpdateArrows() {
    const bool many = tasks_.size() >= 2;
    next_->setVisible(many);
    previous_->setVisible(many);
}

void ScanProgressPage::RemoveTask(int64_t task_id) {
    auto found = std::find_if(tasks_.begin(), tasks_.end(),
                              [&](const auto& task) { return task->task_id == task_id; });
    if (found == tasks_.end()) return;
    const int removed = int(found - tasks_.begin());
    // The record's page asked for this: the record goes now, its page once its handler
    // returned (ScanEnvironment::Dispose).
    tasks_.erase(found);
    current_ = IndexAfterRemoval(current_, removed, int(tasks_.size()));
    if (tasks_.empty()) {
        env_.navigate(kScanPageId);
        return;
    }
    ShowTask(current_);
    UpdateArrows();
}

void ScanProgressPage::Draw(int frame, QPainter& painter, int width, int height) {
    KestrinPage::Draw(frame, painter, width, height);
    if (limit_) limit_->setGeometry(0, 100, width, 15);
}

}  // namespace Velnor::Gui
