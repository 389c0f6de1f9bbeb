#include "components/scheduled_tasks.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>

#include "kestrin/guid.h"
#include "platform/text.h"

ScheduledTasks::ScheduledTasks(ServiceDatabase& database, EventSink& events,
                               ScanTaskComponent& scans, HostLog log)
    : database_(database), scans_(scans), events_(events), log_(std::move(log)) {}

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
    std::vector<ServiceSetTimerSettingsRequest> tasks = database_.GetTimerDuties();
    std::vector<TimerDutyCustomScanRow> paths = database_.GetTimerDutyCustomScans();
    std::map<std::u16string, Creator> creators;
    for (const TimerDutyOwnerRow& row : database_.GetTimerDutyOwners()) {
        creators[row.TaskId] = Creator{row.Uid, row.Gid};
    }
    for (ServiceSetTimerSettingsRequest& task : tasks) {
        if (task.TaskName == kDefaultUpdateTaskName) {
            task.RepeatedCount = 0;
            break;
        }
    }
    std::vector<Duty> duties;
    for (ServiceSetTimerSettingsRequest& task : tasks) {
        Creator creator;  // an update task's: it scans nothing
        if (auto found = creators.find(task.TaskId); found != creators.end()) {
            creator = found->second;
        } else if (task.Type == 1) {
            creator = kUnknownCreator;
            log_("Scheduled task \"" + platform::ToUtf8(task.TaskName) + "\" (" +
                 std::to_string(task.Id) +
                 ") was stored before its creator was kept: its scans run with the rights of "
                 "uid " +
                 std::to_string(creator.uid) + " until it is stored anew");
        }
        duties.push_back({std::move(task), creator});
    }
    // The default update task is there when the first row is an update task or an update
    // task carries its name: one whose row was deleted comes back once, not at every start.
    const bool hasDefault = std::any_of(duties.begin(), duties.end(), [](const Duty& d) {
        return d.task.Type == 2 && (d.task.Id == 1 || d.task.TaskName == kDefaultUpdateTaskName);
    });
    {
        std::lock_guard hold(lock_);
        duties_ = std::move(duties);
        customScanPaths_ = std::move(paths);
    }
    if (!hasDefault) Add(DefaultUpdateTask(), Creator{});
}

void ScheduledTasks::StoreRepeatedCount(int32_t id, int32_t repeatedCount) {
    std::lock_guard hold(lock_);
    for (Duty& duty : duties_) {
        if (duty.task.Id == id) {
            duty.task.RepeatedCount = repeatedCount;
            return;
        }
    }
}

std::vector<ServiceSetTimerSettingsRequest> ScheduledTasks::Duties() const {
    std::vector<ServiceSetTimerSettingsRequest> tasks;
    std::lock_guard hold(lock_);
    for (const Duty& duty : duties_) tasks.push_back(duty.task);
    return tasks;
}

std::vector<ServiceSetTimerSettingsRequest> ScheduledTasks::DutiesFor(
    const RequestCall& call) const {
    std::vector<ServiceSetTimerSettingsRequest> tasks;
    std::lock_guard hold(lock_);
    for (const Duty& duty : duties_) {
        if (call.rights.admin || duty.creator.uid == call.peer.Uid) tasks.push_back(duty.task);
    }
    return tasks;
}

std::optional<ScheduledTasks::Creator> ScheduledTasks::CreatorOf(int32_t id) const {
    std::lock_guard hold(lock_);
    for (const Duty& duty : duties_) {
        if (duty.task.Id == id) return duty.creator;
    }
    return std::nullopt;
}

bool ScheduledTasks::StartScan(int32_t id, int32_t type, std::vector<std::u16string> paths,
                               uint64_t fileTime) {
    const std::optional<Creator> creator = CreatorOf(id);
    if (!creator) return false;  // deleted since the tick began
    return scans_.StartScheduled(type, std::move(paths), fileTime, creator->uid, creator->gid);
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

void ScheduledTasks::Add(ServiceSetTimerSettingsRequest task, Creator creator) {
    // The list carries the row's identifier, so that the task can be deleted by it.
    task.Id = database_.AddTimerDuty(task, creator.uid, creator.gid);
    std::lock_guard hold(lock_);
    for (const std::u16string& path : task.CustomScanPaths)
        customScanPaths_.push_back({task.TaskId, path});
    duties_.push_back({std::move(task), creator});
}

void ScheduledTasks::Update(const ServiceSetTimerSettingsRequest& task, Creator creator) {
    // Whoever changes a task answers for it: another administrator's change of root's task
    // runs with that administrator's rights, not root's.
    std::lock_guard hold(lock_);
    for (Duty& duty : duties_) {
        if (duty.task.Id == task.Id) duty = {task, creator};
    }
}

void ScheduledTasks::Delete(int32_t id) {
    {
        ServiceDatabase::WriteUnit unit(database_);
        ServiceDatabase::DeleteTimerDuty(id, unit.GetConnection());
    }
    std::lock_guard hold(lock_);
    std::erase_if(duties_, [id](const Duty& d) { return d.task.Id == id; });
}

SerializedObject ScheduledTasks::SaveScheduledScan(const RequestCall& call,
                                                   const ServiceSetTimerSettingsRequest& arg) {
    ServiceSetTimerSettingsRequest task = arg;
    const Creator creator{call.peer.Uid, call.peer.Gid};
    if (task.Id == 0) {
        task.TaskId = Kestrin::Guid::NewGuidString();
        Add(task, creator);
    } else {
        Update(task, creator);
    }
    // The whole list names paths of every administrator: it goes to those who may list it.
    ServiceTimerDutiesEventArguments duties;
    duties.Tasks = Duties();
    events_.BroadcastAbout(call.peer.Uid,
                           ServiceEvent::Make<ServiceEventKind::TimerDutiesChanged>(duties));
    return {};
}

SerializedObject ScheduledTasks::GetScheduledScans(const RequestCall& call) {
    ServiceTimerDutiesResponse duties;
    duties.Tasks = DutiesFor(call);
    return ServiceResponse::Make<ServiceResponseKind::TimerDuties>(duties);
}

SerializedObject ScheduledTasks::DeleteScheduledScan(const RequestCall& call,
                                                     const ServiceDoActionsWithIdRequest& arg) {
    Delete(arg.Id);
    return GetScheduledScans(call);
}
