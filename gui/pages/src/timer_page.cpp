#include "gui/pages/timer_page.h"
#include "gui/pages/dialog_template.h"

#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QTableWidget>

#include <algorithm>

#include "gui/pages/guarded_change.h"
#include "gui/pages/timer_texts.h"
#include "gui/pages/timer_wizard.h"
#include "ui/widgets/buttons.h"

namespace Velnor::Gui {

TimerPage::TimerPage(GuiContext& context, QWidget* parent)
    : KestrinPage(context, kDialogId, parent) {
    run_wizard = [this](const ServiceSetTimerSettingsRequest& record) {
        TimerDutyWizard wizard(Context(), record, this);
        wizard.submit = [this](const ServiceSetTimerSettingsRequest& task) { SaveTask(task); };
        wizard.exec();
    };
    SubscribeEvent(static_cast<int32_t>(ServiceEventKind::TimerDutiesChanged));
}

void TimerPage::InitPage() {
    KestrinPage::InitPage();
    setObjectName("TimerPage");
    list_ = MakeReportList(this, QRect(0, 0, 846, 333),
                           {{Text(394), 0.2}, {Text(427), 0.2}, {Text(428), 0.2}, {Text(363), 0.2},
                            {Text(429), 0.2}},
                           false);
    list_->setObjectName("1187");
    list_->setWordWrap(true);
    // The last column also takes the room a scroll bar would take while none shows.
    list_->horizontalHeader()->setStretchLastSection(true);
    FitColumnsToTexts(list_, kStartColumn);
    auto* add = MakePageButton(this, 1182, "Add...", 0, QRect(75, 339, 162, 37));
    auto* edit = MakePageButton(this, 1199, "Edit...", 0, QRect(262, 339, 162, 37));
    auto* remove = MakePageButton(this, 1184, "Delete", 0, QRect(449, 339, 162, 37));
    connect(add, &QAbstractButton::clicked, this, &TimerPage::OnAdd);
    connect(edit, &QAbstractButton::clicked, this, &TimerPage::OnEdit);
    connect(remove, &QAbstractButton::clicked, this, &TimerPage::OnDeleteTask);
    auto* hint = new QLabel(
        "Using the right mouse button, enables content menu for selected item.", this);
    hint->setGeometry(DialogUnitsToPixels(12, 255, 240, 8));
    FollowService(kAwayNoticePlace, {add, edit, remove});
}

void TimerPage::Draw(int, QPainter& painter, int width, int height) {
    DrawFooterBand(painter, width, height);
}

void TimerPage::showEvent(QShowEvent* event) {
    KestrinPage::showEvent(event);
    if (!ServiceAway()) AskForTasks();
}

void TimerPage::OnServiceAway(bool away) {
    if (away)
        list_->setRowCount(0);
    else
        AskForTasks();
}

void TimerPage::AskForTasks() {
    SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::GetScheduledScans))
        ->Then([this](const ServiceResponse& reply) { TakeReply(reply); });
}

void TimerPage::hideEvent(QHideEvent* event) {
    KestrinPage::hideEvent(event);
    list_->setRowCount(0);
}

void TimerPage::TakeReply(const ServiceResponse& reply) {
    if (auto tasks = reply.ArgumentAs<ServiceTimerDutiesResponse>()) FillList(tasks->Tasks);
}

void TimerPage::OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) {
    if (kind != static_cast<int32_t>(ServiceEventKind::TimerDutiesChanged)) return;
    if (auto* tasks = dynamic_cast<ServiceTimerDutiesEventArguments*>(argument)) FillList(tasks->Tasks);
}

void TimerPage::FillList(const std::vector<ServiceSetTimerSettingsRequest>& tasks) {
    list_->setRowCount(0);
    tasks_ = tasks;
    const TextOf text = [this](int id) { return Text(id); };
    for (size_t i = 0; i < tasks_.size(); ++i) {
        const ServiceSetTimerSettingsRequest& task = tasks_[i];
        SetRowTexts(list_, static_cast<int>(i),
                    {QString::fromStdU16String(task.TaskName), TaskTypeText(task.Type, text),
                     FormatSchedule(task, text), ScanTypeText(task.ScanType, text),
                     RunPlaceText(task.Location, text)});
    }
    // When a task runs is the longest text: it takes the room the short ones leave, and a
    // row grows to the lines its text needs there.
    FitColumnsToTexts(list_, kStartColumn);
    list_->resizeRowsToContents();
}

int TimerPage::FirstSelectedRow() const {
    const std::vector<int> rows = SelectedRows(list_);
    if (rows.empty() || static_cast<size_t>(rows.front()) >= tasks_.size()) return -1;
    return rows.front();
}

void TimerPage::OnAdd() { run_wizard(ServiceSetTimerSettingsRequest{}); }

void TimerPage::OnEdit() {
    const int row = FirstSelectedRow();
    if (row < 0) return;
    const ServiceSetTimerSettingsRequest record = tasks_[row];
    run_wizard(record);
}

void TimerPage::OnDeleteTask() {
    const int row = FirstSelectedRow();
    if (row < 0 || !prompts_.confirm(this, Text(449), QString())) return;
    ServiceDoActionsWithIdRequest request;
    request.Id = tasks_[row].Id;
    SendTaskChange(ServiceRequest::Make<ServiceRequestKind::DeleteScheduledScan>(request),
                   [id = request.Id](const std::vector<ServiceSetTimerSettingsRequest>& tasks) {
                       return std::none_of(tasks.begin(), tasks.end(),
                                           [id](const auto& task) { return task.Id == id; });
                   });
}

namespace {
// The task as the user set it: the service gives a new task its ids.
bool SameDuty(ServiceSetTimerSettingsRequest a, const ServiceSetTimerSettingsRequest& b) {
    a.Id = b.Id;
    a.TaskId = b.TaskId;
    return a == b;
}
}  // namespace

void TimerPage::SaveTask(const ServiceSetTimerSettingsRequest& record) {
    const auto count = [record](const std::vector<ServiceSetTimerSettingsRequest>& tasks) {
        return std::count_if(tasks.begin(), tasks.end(), [&](const auto& task) {
            return SameDuty(record, task) && (record.Id == 0 || task.Id == record.Id);
        });
    };
    // A new task is made when one more such task is listed; an edited one, when its id
    // holds the new settings.
    SendTaskChange(ServiceRequest::Make<ServiceRequestKind::SaveScheduledScan>(record),
                   [count, before = record.Id == 0 ? count(tasks_) : 0](
                       const std::vector<ServiceSetTimerSettingsRequest>& tasks) {
                       return count(tasks) > before;
                   });
}

void TimerPage::SendTaskChange(
    const SerializedObject& change,
    std::function<bool(const std::vector<ServiceSetTimerSettingsRequest>&)> made) {
    GuardedChange guarded;
    guarded.change = change;
    guarded.read_back = ServiceRequest::MakeSimple(ServiceRequestKind::GetScheduledScans);
    guarded.applied = [made = std::move(made)](const ServiceResponse& reply) {
        auto tasks = reply.ArgumentAs<ServiceTimerDutiesResponse>();
        return tasks && made(tasks->Tasks);
    };
    guarded.show = [this](const ServiceResponse& reply) { TakeReply(reply); };
    SendGuardedChange(*this, Context(), std::move(guarded));
}

}  // namespace Velnor::Gui
