#include "components/scan_task_component.h"

#include <ctime>
#include <exception>
#include <string>

ScanTaskComponent::ScanTaskComponent(ServiceDatabase& database, EventSink& events,
                                     ProtectionOperations& protection,
                                     SettingsComponent& settings, HostLog log)
    : database_(database),
      events_(events),
      protection_(protection),
      settings_(settings),
      log_(std::move(log)) {}

bool ScanTaskComponent::IsTaskOwner(const Kestrin::PeerCredentials& peer,
                                    const ServiceRequest& request) const {
    auto manage = request.ArgumentAs<ServiceManageScanTaskRequest>();
    if (!manage) return false;
    auto task = tasks_.FindRunningTask(static_cast<uint64_t>(manage->TaskId));
    return task && task->Owner == peer.Uid;
}

// ---- Starting and managing tasks -------------------------------------------------------------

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
    if (!SignaturesLoaded(type, id)) {
        // The client learns the identifier of the refused task and sees it end at once,
        // rather than waiting for a task that never runs.
        ServiceScanTaskEndArgument end;
        end.TaskId = response.TaskId;
        end.Type = type;
        end.MaxProgress = 10000;
        end.StartTime = end.EndTime = static_cast<int64_t>(std::time(nullptr));
        events_.Broadcast(ServiceEvent::Make<ServiceEventKind::TaskEnd>(end));
        return ServiceResponse::Make<ServiceResponseKind::ScanTask>(response);
    }
    ScanTask task;
    task.ScanType = type;
    task.TaskId = id;
    task.Paths = std::move(paths);
    task.TaskName = std::move(name);
    task.Owner = call.peer.Uid;
    {
        constexpr size_t kOwnersKept = 4096;
        std::lock_guard hold(ownersLock_);
        owners_.emplace_back(id, call.peer.Uid);
        if (owners_.size() > kOwnersKept) owners_.pop_front();
    }
    // The client learns the identifier also when a second full or quick scan is refused.
    Queue(std::move(task));
    return ServiceResponse::Make<ServiceResponseKind::ScanTask>(response);
}

bool ScanTaskComponent::StartScheduled(int32_t type, std::vector<std::u16string> paths,
                                       uint64_t fileTime) {
    // Distinct also for tasks due in the same minute.
    const uint64_t id = taskIds_.Next(fileTime);
    if (!SignaturesLoaded(type, id)) return false;
    ScanTask task;
    task.ScanType = type;
    task.TaskId = id;
    task.Paths = std::move(paths);
    task.Owner = 0;
    return Queue(std::move(task));
}

bool ScanTaskComponent::Queue(ScanTask task) {
    // A second full or quick scan is refused while one runs: the test and the entry are one
    // step.
    const bool single = task.ScanType == ScanTypeFull || task.ScanType == ScanTypeQuick;
    if (single) {
        if (!tasks_.AddScanTaskUnlessTypeRunning(task)) return false;
    } else {
        tasks_.AddScanTask(task);
    }
    if (ScanWorker* worker = worker_.load()) {
        worker->Submit(task);
    } else {
        log_("Scan task queued without a scan worker");
    }
    return true;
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
    if (!tasks_.FindRunningTask(id)) return {};
    if (arg.Pause) {
        tasks_.AddPausedTask(id);
    } else {
        tasks_.RemovePausedTask(id);
    }
    ServiceScanTaskPauseEventArguments paused;
    paused.TaskId = arg.TaskId;
    paused.IsPaused = arg.Pause;
    events_.Broadcast(ServiceEvent::MakeScanTaskPause(paused));
    return {};
}

SerializedObject ScanTaskComponent::StopScanTask(const RequestCall&,
                                                 const ServiceManageScanTaskRequest& arg) {
    const uint64_t id = static_cast<uint64_t>(arg.TaskId);
    ServiceStopScanResponse stopped;
    if (std::optional<ScanTask> task = tasks_.FindRunningTask(id)) {
        if (settings_.Options()->settings.removableMediaScanType == 3 &&
            task->ScanType == ScanTypeRemovableDrives) {
            stopped.StopRefused = true;
        } else {
            tasks_.AddStopRequest(id);
            if (protection_.GetCloudCheckFlag(id)) {
                // The counts the worker last recorded (infected, scanned) are those reached.
                const std::optional<ScanProgressRecord> reached = tasks_.FindTaskProgress(id);
                if (std::optional<ScanTask> taken = tasks_.TakeRunningTask(id)) {
                    ServiceScanTaskEndArgument end;
                    end.TaskId = static_cast<int64_t>(id);
                    end.Type = taken->ScanType;
                    end.MaxProgress = 10000;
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

SerializedObject ScanTaskComponent::GetLastScanValues(const RequestCall&,
                                                      const ServiceGetLastScanValuesRequest& arg) {
    ServiceGetLastScanValuesResponse values;
    if (auto record = tasks_.FindTaskProgress(static_cast<uint64_t>(arg.TaskId))) {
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
    bool own = false;
    {
        std::lock_guard hold(ownersLock_);
        for (const auto& [id, owner] : owners_) {
            own = own || (id == static_cast<uint64_t>(arg.TaskId) && owner == call.peer.Uid);
        }
    }
    if (!call.privileged && !own) {
        log_("Scan log of task " + std::to_string(arg.TaskId) + " not completed: uid " +
             std::to_string(call.peer.Uid) + " did not start it");
        return {};
    }
    database_.SetScanLogCompleted(arg.TaskId);
    return {};
}

// ---- Reports of the scan worker --------------------------------------------------------------

void ScanTaskComponent::TaskBegin(const ServiceScanTaskBeginArgument& argument) {
    events_.Broadcast(ServiceEvent::MakeTaskBegin(argument));
}

void ScanTaskComponent::FileBegin(const ServiceFileBeginEventArgument& argument) {
    events_.Broadcast(ServiceEvent::Make<ServiceEventKind::FileBegin>(argument));
}

void ScanTaskComponent::FileEnd(const ServiceFileEndEventArgument& argument) {
    events_.Broadcast(ServiceEvent::MakeFileEnd(argument));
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
    try {
        database_.StoreScanLog(log);
    } catch (const std::exception& error) {
        log_("Scan task " + std::to_string(task.TaskId) + " log not stored: " + error.what());
    }
    tasks_.RemoveRunningTask(task.TaskId);
    // The event carries the times of the row: the start stored when the task began.
    ServiceScanTaskEndArgument end = counters;
    end.StartTime = log.StartDate;
    end.EndTime = log.EndDate;
    OnScanTaskEnd(end);
}

void ScanTaskComponent::OnScanTaskEnd(const ServiceScanTaskEndArgument& argument) {
    const uint64_t id = static_cast<uint64_t>(argument.TaskId);
    tasks_.RemoveTaskProgress(id);
    try {
        SavePendingQuarantine(id);
    } catch (const std::exception& error) {
        log_("Scan task " + std::to_string(id) + " quarantine records not stored: " +
             error.what());
    }
    events_.Broadcast(ServiceEvent::Make<ServiceEventKind::TaskEnd>(argument));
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
    ServiceDatabase::WriteUnit unit(database_);
    for (const Quarantine& record : records) {
        ServiceDatabase::InsertQuarantineEntry(record, unit.GetConnection());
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

bool ScanTaskComponent::WaitWhilePaused(uint64_t taskId) { return tasks_.WaitWhilePaused(taskId); }

void ScanTaskComponent::ReleaseWaits() { tasks_.ReleaseWaits(); }
