#include "velnor/requests/scan_task_component.h"

#include <ctime>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "request_limits.h"

namespace Velnor::Requests {

using Velnor::Seams::EventSink;
using Velnor::Seams::PauseHook;
using Velnor::Seams::ProtectionOperations;
using Velnor::Seams::ScanTask;
using Velnor::Seams::ScanWorker;

ScanTaskComponent::ScanTaskComponent(Velnor::Database::ServiceDatabase& database, EventSink& events,
                                     ProtectionOperations& protection, SettingsComponent& settings,
                                     HostLog log)
    : database_(database),
      events_(events),
      protection_(protection),
      settings_(settings),
      log_(std::move(log)) {}

uid_t ScanTaskComponent::OwnerOf(uint64_t taskId) const {
    if (std::optional<uid_t> owner = tasks_.FindOwner(taskId)) return *owner;
    try {
        if (std::optional<uint32_t> owner = database_.GetTaskOwner(static_cast<int64_t>(taskId))) {
            return *owner;
        }
    } catch (const std::exception& error) {
        log_("Scan task " + std::to_string(taskId) + " owner not read: " + error.what());
    }
    return 0;  // the service's own, or unknown: the administrators' alone
}

bool ScanTaskComponent::OwnsTask(uid_t uid, int64_t taskId) const {
    return uid != 0 && OwnerOf(static_cast<uint64_t>(taskId)) == uid;
}

bool ScanTaskComponent::IsTaskOwner(const Kestrin::PeerCredentials& peer,
                                    const ServiceRequest& request) const {
    auto manage = request.ArgumentAs<ServiceManageScanTaskRequest>();
    if (!manage) return false;
    auto task = tasks_.FindRunningTask(static_cast<uint64_t>(manage->TaskId));
    return task && task->Owner == peer.Uid;
}

// ---- Starting and managing tasks -------------------------------------------------------------

namespace {

// The name of a task of paths whose client gave it none (the connector's, and so the
// console tool's, custom scans): its paths, as the desktop names its own, so that every
// page and log of the task tells what it scans. One path is the name; of several, the
// first and how many more follow. Within the cap of a name a client gives: a longer one
// keeps its start and its end around an ellipsis, a character split by neither.
std::u16string NameOfPaths(const std::vector<std::u16string>& paths) {
    if (paths.empty()) return {};
    std::u16string name = paths.front();
    if (paths.size() > 1) {
        const std::string more = " (+" + std::to_string(paths.size() - 1) + ")";
        name.append(more.begin(), more.end());
    }
    if (name.size() <= request_limits::kName) return name;
    const auto splits = [&](size_t at) {
        return at > 0 && at < name.size() && name[at] >= 0xDC00 && name[at] <= 0xDFFF &&
               name[at - 1] >= 0xD800 && name[at - 1] <= 0xDBFF;
    };
    size_t head = (request_limits::kName - 1) / 2;
    size_t tail = name.size() - (request_limits::kName - 1 - head);
    if (splits(head)) --head;
    if (splits(tail)) ++tail;
    return name.substr(0, head) + u"\u2026" + name.substr(tail);
}

}  // namespace

// A scan without signatures would call every file clean: it is refused, and said so.
bool ScanTaskComponent::SignaturesLoaded(int32_t type, uint64_t id) const {
    if (settings_.EngineAvailable()) return true;
    log_("Scan task " + std::to_string(id) + " of type " + std::to_string(type) +
         " refused: no signature database is loaded");
    return false;
}

SerializedObject ScanTaskComponent::StartScan(const RequestCall& call, int32_t type,
                                              std::vector<std::u16string> paths,
                                              std::u16string name) {
    const uint64_t id = taskIds_.Next();
    ServiceScanTaskResponse response;
    response.TaskId = static_cast<int64_t>(id);
    // The reply names the task: the client has it before any event of the task, so that
    // a client that follows its own tasks alone knows the events it is to follow.
    // The client learns the identifier of a refused task and sees it end at once, rather
    // than waiting for a task that never runs: every identifier a reply names ends.
    const auto endAfterTheReply = [&] {
        ServiceScanTaskEndArgument end;
        end.TaskId = response.TaskId;
        end.Type = type;
        end.MaxProgress = 10000;
        end.StartTime = end.EndTime = static_cast<int64_t>(std::time(nullptr));
        call.AfterTheReply([this, owner = call.peer.Uid, end] {
            events_.BroadcastAbout(owner, ServiceEvent::Make<ServiceEventKind::TaskEnd>(end));
        });
    };
    if (!SignaturesLoaded(type, id)) {
        endAfterTheReply();
        return ServiceResponse::Make<ServiceResponseKind::ScanTask>(response);
    }
    ScanTask task;
    task.ScanType = type;
    task.TaskId = id;
    task.TaskName = name.empty() ? NameOfPaths(paths) : std::move(name);
    task.Paths = std::move(paths);
    task.Owner = call.peer.Uid;
    task.OwnerGid = call.peer.Gid;
    // The client learns the identifier also when a second full or quick scan is refused,
    // and that task's end.
    const ScanAdmission admission = Admit(task, "Scan request", call.Refusals(log_));
    if (admission == ScanAdmission::TooManyTasks || admission == ScanAdmission::TooManyPaths) {
        response.TaskId = 0;  // no task was made
    }
    if (admission == ScanAdmission::TypeRunning) endAfterTheReply();
    if (admission == ScanAdmission::Admitted) {
        call.AfterTheReply([this, task = std::move(task)] { Submit(task); });
    }
    return ServiceResponse::Make<ServiceResponseKind::ScanTask>(response);
}

bool ScanTaskComponent::StartScheduled(int32_t type, std::vector<std::u16string> paths,
                                       uint64_t fileTime, uid_t owner, gid_t ownerGid,
                                       std::u16string name) {
    // Distinct also for tasks due in the same minute.
    const uint64_t id = taskIds_.Next(fileTime);
    if (!SignaturesLoaded(type, id)) return false;
    ScanTask task;
    task.ScanType = type;
    task.TaskId = id;
    task.Paths = std::move(paths);
    task.TaskName = std::move(name);
    task.Owner = owner;
    task.OwnerGid = ownerGid;
    task.Scheduled = true;
    if (Admit(task, "Scheduled scan", log_) != ScanAdmission::Admitted) return false;
    Submit(task);
    return true;
}

ScanAdmission ScanTaskComponent::Admit(const ScanTask& task, std::string_view what,
                                       const HostLog& refusals) {
    // A second full or quick scan of one owner is refused while its first is registered;
    // the test and the entry are one step, and so are the caps, which every task of a user
    // other than root counts against, however it was started.
    const bool single = task.ScanType == ScanTypeFull || task.ScanType == ScanTypeQuick;
    const ScanAdmission admission = tasks_.Admit(task, single, caps_);
    const std::string who = std::string(what) + " of uid " + std::to_string(task.Owner);
    switch (admission) {
        case ScanAdmission::Admitted:
            break;
        case ScanAdmission::TypeRunning:
            return admission;
        case ScanAdmission::TooManyTasks:
            refusals(who + " refused: it has " + std::to_string(caps_.tasks) +
                 " scan tasks queued or running already");
            return admission;
        case ScanAdmission::TooManyPaths:
            refusals(who + " refused: its " + std::to_string(task.Paths.size()) +
                 " paths would take it beyond " + std::to_string(caps_.paths) +
                 " paths in scan tasks at once");
            return admission;
    }
    if (task.Owner != 0) {
        try {
            database_.SetTaskOwner(static_cast<int64_t>(task.TaskId), task.Owner);
        } catch (const std::exception& error) {
            // Without its owner the task's logs stay the administrators' alone.
            log_("Scan task " + std::to_string(task.TaskId) + " owner not stored: " +
                 error.what());
        }
    }
    return ScanAdmission::Admitted;
}

void ScanTaskComponent::Submit(const ScanTask& task) {
    if (ScanWorker* worker = worker_.load()) {
        worker->Submit(task);
    } else {
        log_("Scan task queued without a scan worker");
    }
}

SerializedObject ScanTaskComponent::ScanFiles(const RequestCall& call,
                                              const ServiceScanFilesRequest& arg) {
    return StartScan(call, ScanTypeCustom, arg.Paths, arg.TaskName);
}

SerializedObject ScanTaskComponent::ScanRemovableDrives(const RequestCall& call,
                                                        const ServiceScanFilesRequest& arg) {
    std::vector<std::u16string> paths = arg.Paths;
    if (paths.empty()) {
        // Every ready removable drive; one without a medium has nothing to scan.
        for (const LogicalDriveInfo& drive : protection_.EnumerateDrives(2, false)) {
            if (drive.State == 1) paths.push_back(drive.RootPath);
        }
    }
    return StartScan(call, ScanTypeRemovableDrives, paths, arg.TaskName);
}

SerializedObject ScanTaskComponent::QuickScan(const RequestCall& call) {
    return StartScan(call, ScanTypeQuick, {}, {});
}

SerializedObject ScanTaskComponent::FullScan(const RequestCall& call) {
    return StartScan(call, ScanTypeFull, {}, {});
}

SerializedObject ScanTaskComponent::PauseResumeScanTask(const RequestCall&,
                                                        const ServiceManageScanTaskRequest& arg) {
    uint64_t id = static_cast<uint64_t>(arg.TaskId);
    const std::optional<ScanTask> task = tasks_.FindRunningTask(id);
    if (!task) return {};
    if (arg.Pause) {
        tasks_.AddPausedTask(id);
    } else {
        tasks_.RemovePausedTask(id);
    }
    ServiceScanTaskPauseEventArguments paused;
    paused.TaskId = arg.TaskId;
    paused.IsPaused = arg.Pause;
    events_.BroadcastAbout(task->Owner, ServiceEvent::MakeScanTaskPause(paused));
    return {};
}

SerializedObject ScanTaskComponent::StopScanTask(const RequestCall&,
                                                 const ServiceManageScanTaskRequest& arg) {
    const uint64_t id = static_cast<uint64_t>(arg.TaskId);
    ServiceStopScanResponse stopped;
    if (std::optional<ScanTask> task = tasks_.FindRunningTask(id)) {
        if (settings_.Options()->removableMediaScanType == 3 &&
            task->ScanType == ScanTypeRemovableDrives) {
            stopped.StopRefused = true;
        } else {
            tasks_.AddStopRequest(id);
            // A task whose files wait for the cloud ends with their last verdict.
            ScanWorker* worker = worker_.load();
            if (worker == nullptr || !worker->CloudChecksPending(id)) {
                // The counts the worker last recorded (infected, scanned) are those reached.
                const std::optional<ScanProgressRecord> reached = tasks_.FindTaskProgress(id);
                if (std::optional<ScanTask> taken = tasks_.TakeRunningTask(id)) {
                    ServiceScanTaskEndArgument end;
                    end.TaskId = static_cast<int64_t>(id);
                    end.Type = taken->ScanType;
                    end.MaxProgress = 10000;
                    end.EndState = ScanEndStopped;
                    if (reached) {
                        end.InfectedObjectCount = reached->Values[0];
                        end.ScannedObjectCount = reached->Values[1];
                    }
                    TaskEnd(*taken, end);
                }
            }
        }
    }
    events_.Broadcast(ServiceEvent::MakeStopScan(stopped));
    return {};
}

SerializedObject ScanTaskComponent::SetScanTaskFlag(const RequestCall&,
                                                    const ServiceManageScanTaskRequest& arg) {
    uint64_t id = static_cast<uint64_t>(arg.TaskId);
    if (tasks_.FindRunningTask(id)) tasks_.AddStopRequest(id);
    return {};
}

SerializedObject ScanTaskComponent::GetLastScanValues(const RequestCall& call,
                                                      const ServiceGetLastScanValuesRequest& arg) {
    ServiceGetLastScanValuesResponse values;
    // Another user's task answers as one without a record.
    const bool visible = call.rights.admin || OwnsTask(call.peer.Uid, arg.TaskId);
    if (auto record = visible ? tasks_.FindTaskProgress(static_cast<uint64_t>(arg.TaskId))
                              : std::nullopt) {
        values.TaskId = static_cast<int64_t>(record->TaskId);
        values.CurrentPath = record->CurrentFile;
        values.DetectionCount = record->Values[0];
        values.MaxProgress = record->Values[3];
        values.Progress = record->Values[2];
        values.InfectedObjectCount = record->Values[1];
    }
    return ServiceResponse::MakeLastScanValues(values);
}

SerializedObject ScanTaskComponent::CompleteScanTask(const RequestCall& call,
                                                     const ServiceCompleteScanTask& arg) {
    const bool own = OwnsTask(call.peer.Uid, arg.TaskId);
    if (!call.rights.admin && !own) {
        log_("Scan log of task " + std::to_string(arg.TaskId) + " not completed: uid " +
             std::to_string(call.peer.Uid) + " did not start it");
        return {};
    }
    database_.SetScanLogCompleted(arg.TaskId);
    return {};
}

// ---- Reports of the scan worker --------------------------------------------------------------

void ScanTaskComponent::TaskBegin(const ServiceScanTaskBeginArgument& argument) {
    events_.BroadcastAbout(OwnerOf(static_cast<uint64_t>(argument.TaskId)),
                           ServiceEvent::MakeTaskBegin(argument));
}

void ScanTaskComponent::FileBegin(const ServiceFileBeginEventArgument& argument) {
    events_.BroadcastAbout(OwnerOf(static_cast<uint64_t>(argument.TaskId)),
                           ServiceEvent::Make<ServiceEventKind::FileBegin>(argument));
}

void ScanTaskComponent::FileEnd(const ServiceFileEndEventArgument& argument) {
    events_.BroadcastAbout(OwnerOf(static_cast<uint64_t>(argument.TaskId)),
                           ServiceEvent::MakeFileEnd(argument));
}

void ScanTaskComponent::TaskEnd(const ScanTask& task, const ServiceScanTaskEndArgument& counters) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    ScanLog log;
    // The task ends whatever its bookkeeping meets (a full disk, a damaged database): it
    // leaves the registry and its end is sent, so that no later scan waits for it.
    try {
        log = database_.GetScanLogByTaskId(static_cast<int64_t>(task.TaskId));
    } catch (const std::exception& error) {
        log_("Scan task " + std::to_string(task.TaskId) + " log not read: " + error.what());
    }
    log.TaskId = static_cast<int64_t>(task.TaskId);
    log.ScanType = task.ScanType;
    log.TaskName = task.TaskName;
    if (log.StartDate == 0) log.StartDate = counters.StartTime != 0 ? counters.StartTime : now;
    log.EndDate = counters.EndTime != 0 ? counters.EndTime : now;
    log.ScannedObjectsCount = counters.ScannedObjectCount;
    log.InfectedObjectsCount = counters.InfectedObjectCount;
    log.EndState = counters.EndState;
    try {
        database_.StoreScanLog(log);
    } catch (const std::exception& error) {
        log_("Scan task " + std::to_string(task.TaskId) + " log not stored: " + error.what());
    }
    // Each user keeps its newest logs within its bound: one user's scans never take
    // another's place.
    try {
        database_.PruneScanLogs(task.Owner, settings_.Store().Current()->scanLogsPerUser);
    } catch (const std::exception& error) {
        log_("Scan logs of uid " + std::to_string(task.Owner) + " beyond their bound not deleted: " +
             error.what());
    }
    tasks_.RemoveRunningTask(task.TaskId);
    // The event carries the times of the row: the start stored when the task began.
    ServiceScanTaskEndArgument end = counters;
    end.StartTime = log.StartDate;
    end.EndTime = log.EndDate;
    OnScanTaskEnd(task.Owner, end);
}

void ScanTaskComponent::OnScanTaskEnd(uid_t owner, const ServiceScanTaskEndArgument& argument) {
    const uint64_t id = static_cast<uint64_t>(argument.TaskId);
    tasks_.RemoveTaskProgress(id);
    try {
        SavePendingQuarantine(id);
    } catch (const std::exception& error) {
        log_("Scan task " + std::to_string(id) + " quarantine records not stored: " +
             error.what());
    }
    events_.BroadcastAbout(owner, ServiceEvent::Make<ServiceEventKind::TaskEnd>(argument));
    try {
        protection_.SaveVerdictCaches();
    } catch (const std::exception& error) {
        log_(std::string("Verdict caches not saved: ") + error.what());
    }
}

void ScanTaskComponent::AddPendingQuarantine(uint64_t taskId, const Quarantine& record) {
    std::lock_guard hold(pendingQuarantineLock_);
    pendingQuarantine_.emplace_back(taskId, record);
}

void ScanTaskComponent::SavePendingQuarantine(uint64_t taskId) {
    std::vector<Quarantine> records;
    {
        std::lock_guard hold(pendingQuarantineLock_);
        // Stored records leave the list, so that it does not grow for the life of the process.
        std::erase_if(pendingQuarantine_, [&](const auto& entry) {
            if (entry.first != taskId) return false;
            records.push_back(entry.second);
            return true;
        });
    }
    if (records.empty()) return;
    Velnor::Database::ServiceDatabase::WriteUnit unit(database_);
    for (const Quarantine& record : records) {
        Velnor::Database::ServiceDatabase::InsertQuarantineEntry(record, unit.GetConnection());
    }
}

void ScanTaskComponent::UpdateProgress(uint64_t taskId, const std::u16string& currentFile,
                                       const std::array<int64_t, 4>& values) {
    tasks_.UpdateTaskProgress(taskId, currentFile, values);
}

bool ScanTaskComponent::IsTaskPaused(uint64_t taskId) const { return tasks_.IsTaskPaused(taskId); }

bool ScanTaskComponent::IsStopRequested(uint64_t taskId) const {
    return tasks_.IsStopRequested(taskId);
}

bool ScanTaskComponent::TakeRunningTask(uint64_t taskId) {
    return tasks_.TakeRunningTask(taskId).has_value();
}

bool ScanTaskComponent::WaitWhilePaused(uint64_t taskId, const PauseHook& hook) {
    return tasks_.WaitWhilePaused(taskId, hook);
}

void ScanTaskComponent::ReleaseWaits() { tasks_.ReleaseWaits(); }

}  // namespace Velnor::Requests
