#include "components/scheduled_tasks.h"

#include <algorithm>
#include <string_view>

#include "kestrin/guid.h"

ScheduledTasks::ScheduledTasks(ServiceDatabase& database, EventSink& events)
    : database_(database), events_(events) {}

namespace {

constexpr std::u16string_view kDefaultUpdateTaskName = u"Global Update";

// The update task every installation has: an update run every update period while
// automatic updates are on (the scheduler reads both settings at each tick).
ServiceSetTimerSettingsRequest DefaultUpdateTask() {
    ServiceSetTimerSettingsRequest task;
    task.Type = 2;
    task.ScanType = 0;
    task.TaskName = std::u16string(kDefaultUpdateTaskName);
    task.Work = 4;
    task.Location = 2;
    task.IsNotWorking = 2;
    task.TaskRepeatValue = u"60";
    task.TaskId = Kestrin::Guid::NewGuidString();
    return task;
}

}  // namespace

void ScheduledTasks::Load() {
    std::vector<ServiceSetTimerSettingsRequest> duties = database_.GetTimerDuties();
    std::vector<TimerDutyCustomScanRow> paths = database_.GetTimerDutyCustomScans();
    for (ServiceSetTimerSettingsRequest& duty : duties) {
        if (duty.TaskName == kDefaultUpdateTaskName) {
            duty.RepeatedCount = 0;
            break;
        }
    }
    // The default update task is there when the first row is an update task or an update
    // task carries its name: one whose row was deleted comes back once, not at every start.
    const bool hasDefault =
        std::any_of(duties.begin(), duties.end(), [](const ServiceSetTimerSettingsRequest& d) {
            return d.Type == 2 && (d.Id == 1 || d.TaskName == kDefaultUpdateTaskName);
        });
    {
        std::lock_guard hold(lock_);
        duties_ = std::move(duties);
        customScanPaths_ = std::move(paths);
    }
    if (!hasDefault) Add(DefaultUpdateTask());
}

void ScheduledTasks::StoreRepeatedCount(int32_t id, int32_t repeatedCount) {
    std::lock_guard hold(lock_);
    for (ServiceSetTimerSettingsRequest& duty : duties_) {
        if (duty.Id == id) {
            duty.RepeatedCount = repeatedCount;
            return;
        }
    }
}

std::vector<ServiceSetTimerSettingsRequest> ScheduledTasks::Duties() const {
    std::lock_guard hold(lock_);
    return duties_;
}

std::vector<std::u16string> ScheduledTasks::GetCustomScanPaths(
    const std::u16string& taskGuid) const {
    std::vector<std::u16string> paths;
    std::lock_guard hold(lock_);
    for (const TimerDutyCustomScanRow& row : customScanPaths_) {
        if (row.Id == taskGuid) paths.push_back(row.FileName);
    }
    return paths;
}

void ScheduledTasks::Add(ServiceSetTimerSettingsRequest task) {
    {
        ServiceDatabase::WriteUnit unit(database_);
        ServiceDatabase::InsertTimerDuty(task, unit.GetConnection());
    }
    // The list carries the row's identifier, so that the task can be deleted by it.
    for (const ServiceSetTimerSettingsRequest& stored : database_.GetTimerDuties()) {
        if (stored.TaskId == task.TaskId) task.Id = stored.Id;
    }
    std::lock_guard hold(lock_);
    for (const std::u16string& path : task.CustomScanPaths)
        customScanPaths_.push_back({task.TaskId, path});
    duties_.push_back(std::move(task));
}

void ScheduledTasks::Update(const ServiceSetTimerSettingsRequest& task) {
    std::lock_guard hold(lock_);
    for (ServiceSetTimerSettingsRequest& duty : duties_) {
        if (duty.Id == task.Id) duty = task;
    }
}

void ScheduledTasks::Delete(int32_t id) {
    {
        ServiceDatabase::WriteUnit unit(database_);
        ServiceDatabase::DeleteTimerDuty(id, unit.GetConnection());
    }
    std::lock_guard hold(lock_);
    std::erase_if(duties_, [id](const ServiceSetTimerSettingsRequest& d) { return d.Id == id; });
}

SerializedObject ScheduledTasks::SaveScheduledScan(const RequestCall&,
                                                   const ServiceSetTimerSettingsRequest& arg) {
    ServiceSetTimerSettingsRequest task = arg;
    if (task.Id == 0) {
        task.TaskId = Kestrin::Guid::NewGuidString();
        Add(task);
    } else {
        Update(task);
    }
    ServiceTimerDutiesEventArguments duties;
    duties.Tasks = Duties();
    events_.Broadcast(ServiceEvent::Make<ServiceEventKind::TimerDutiesChanged>(duties));
    return {};
}

SerializedObject ScheduledTasks::GetScheduledScans(const RequestCall&) {
    ServiceTimerDutiesResponse duties;
    duties.Tasks = Duties();
    return ServiceResponse::Make<ServiceResponseKind::TimerDuties>(duties);
}

SerializedObject ScheduledTasks::DeleteScheduledScan(const RequestCall& call,
                                                     const ServiceDoActionsWithIdRequest& arg) {
    Delete(arg.Id);
    return GetScheduledScans(call);
}
