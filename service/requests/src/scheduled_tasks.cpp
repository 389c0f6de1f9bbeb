#include "velnor/requests/scheduled_tasks.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>

#include "kestrin/guid.h"
#include "platform/text.h"

namespace Velnor::Requests {

using Velnor::Seams::EventSink;

ScheduledTasks::ScheduledTasks(Velnor::Database::ServiceDatabase& database, EventSink& events,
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
    std::lock_guard change(changes_);
    std::vector<ServiceSetTimerSettingsRequest> tasks = database_.GetTimerDuties();
    std::vector<Velnor::Database::TimerDutyCustomScanRow> paths =
        database_.GetTimerDutyCustomScans();
    std::map<std::u16string, Creator> creators;
    for (const Velnor::Database::TimerDutyOwnerRow& row : database_.GetTimerDutyOwners()) {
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
        Duty duty{std::move(task), Creator{}, true};  // an update task's: it scans nothing
        if (auto found = creators.find(duty.task.TaskId); found != creators.end()) {
            duty.creator = found->second;
        } else {
            duty.creatorKept = false;
            if (duty.task.Type == 1) {
                duty.creator = kUnknownCreator;
                log_("Scheduled task \"" + platform::ToUtf8(duty.task.TaskName) + "\" (" +
                     std::to_string(duty.task.Id) +
                     ") was stored before its creator was kept: its scans run with the rights "
                     "of uid " +
                     std::to_string(duty.creator.uid) + " until it is stored anew");
            }
        }
        duty.task.CustomScanPaths.clear();
        duties.push_back(std::move(duty));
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

ServiceSetTimerSettingsRequest ScheduledTasks::WithPaths(const Duty& duty) const {
    ServiceSetTimerSettingsRequest task = duty.task;
    for (const Velnor::Database::TimerDutyCustomScanRow& row : customScanPaths_) {
        if (row.Id == task.TaskId) task.CustomScanPaths.push_back(row.FileName);
    }
    return task;
}

void ScheduledTasks::SetPaths(const std::u16string& taskGuid,
                              const std::vector<std::u16string>& paths) {
    std::erase_if(customScanPaths_, [&](const Velnor::Database::TimerDutyCustomScanRow& row) {
        return row.Id == taskGuid;
    });
    for (const std::u16string& path : paths) customScanPaths_.push_back({taskGuid, path});
}

std::vector<ServiceSetTimerSettingsRequest> ScheduledTasks::Duties() const {
    std::vector<ServiceSetTimerSettingsRequest> tasks;
    std::lock_guard hold(lock_);
    for (const Duty& duty : duties_) tasks.push_back(WithPaths(duty));
    return tasks;
}

std::vector<ServiceSetTimerSettingsRequest> ScheduledTasks::DutiesFor(
    const RequestCall& call) const {
    std::vector<ServiceSetTimerSettingsRequest> tasks;
    std::lock_guard hold(lock_);
    for (const Duty& duty : duties_) {
        // A task whose creator was not kept could be any administrator's: theirs alone.
        if (call.rights.admin || (duty.creatorKept && duty.creator.uid == call.peer.Uid))
            tasks.push_back(WithPaths(duty));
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
    Creator creator;
    std::u16string name;
    {
        std::lock_guard hold(lock_);
        auto found = std::find_if(duties_.begin(), duties_.end(),
                                  [id](const Duty& duty) { return duty.task.Id == id; });
        if (found == duties_.end()) return false;  // deleted since the tick began
        creator = found->creator;
        name = found->task.TaskName;
    }
    return scans_.StartScheduled(type, std::move(paths), fileTime, creator.uid, creator.gid,
                                 std::move(name));
}

std::vector<std::u16string> ScheduledTasks::GetCustomScanPaths(
    const std::u16string& taskGuid) const {
    std::vector<std::u16string> paths;
    std::lock_guard hold(lock_);
    for (const Velnor::Database::TimerDutyCustomScanRow& row : customScanPaths_) {
        if (row.Id == taskGuid) paths.push_back(row.FileName);
    }
    return paths;
}

void ScheduledTasks::Add(ServiceSetTimerSettingsRequest task, Creator creator) {
    // The list carries the row's identifier, so that the task can be deleted by it.
    task.Id = database_.AddTimerDuty(task, creator.uid, creator.gid);
    std::lock_guard hold(lock_);
    SetPaths(task.TaskId, task.CustomScanPaths);
    task.CustomScanPaths.clear();
    duties_.push_back({std::move(task), creator, true});
}

void ScheduledTasks::Update(ServiceSetTimerSettingsRequest task, Creator creator) {
    // The task keeps its GUID (its paths and creator are kept under it), whatever the
    // client sent; one that had none gets one.
    {
        std::lock_guard hold(lock_);
        auto found = std::find_if(duties_.begin(), duties_.end(),
                                  [&](const Duty& duty) { return duty.task.Id == task.Id; });
        if (found == duties_.end()) {
            log_("Scheduled task " + std::to_string(task.Id) + " not changed: there is none");
            return;
        }
        task.TaskId = found->task.TaskId;
    }
    if (task.TaskId.empty()) task.TaskId = Kestrin::Guid::NewGuidString();
    // Whoever changes a task answers for it: another administrator's change of root's task
    // runs with that administrator's rights, not root's. Stored first: what the list then
    // says is what the database holds.
    if (!database_.UpdateTimerDuty(task, creator.uid, creator.gid)) return;
    std::lock_guard hold(lock_);
    SetPaths(task.TaskId, task.CustomScanPaths);
    task.CustomScanPaths.clear();
    for (Duty& duty : duties_) {
        if (duty.task.Id == task.Id) duty = {task, creator, true};
    }
}

void ScheduledTasks::Delete(int32_t id) {
    {
        Velnor::Database::ServiceDatabase::WriteUnit unit(database_);
        Velnor::Database::ServiceDatabase::DeleteTimerDuty(id, unit.GetConnection());
    }
    std::lock_guard hold(lock_);
    std::erase_if(duties_, [id](const Duty& d) { return d.task.Id == id; });
}

SerializedObject ScheduledTasks::SaveScheduledScan(const RequestCall& call,
                                                   const ServiceSetTimerSettingsRequest& arg) {
    ServiceSetTimerSettingsRequest task = arg;
    const Creator creator{call.peer.Uid, call.peer.Gid};
    {
        std::lock_guard change(changes_);
        if (task.Id == 0) {
            task.TaskId = Kestrin::Guid::NewGuidString();
            Add(task, creator);
        } else {
            Update(task, creator);
        }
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
    {
        std::lock_guard change(changes_);
        Delete(arg.Id);
    }
    return GetScheduledScans(call);
}

}  // namespace Velnor::Requests
