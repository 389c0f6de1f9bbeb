#include "velnor/scans/scan_tasks.h"

#include <algorithm>
#include <chrono>

using Velnor::Seams::PauseHook;
using Velnor::Seams::ScanTask;

namespace {

// FILETIME of the Unix epoch.
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ULL;

template <class Vector, class Value>
bool EraseFirst(Vector& items, const Value& value) {
    auto found = std::find(items.begin(), items.end(), value);
    if (found == items.end()) return false;
    items.erase(found);
    return true;
}

}  // namespace

uint64_t ScanTaskIdSource::FileTimeNow() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    int64_t ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
    return kUnixEpochFileTime + static_cast<uint64_t>(std::max<int64_t>(ticks, 0));
}

uint64_t ScanTaskIdSource::Next() { return Next(FileTimeNow()); }

uint64_t ScanTaskIdSource::Next(uint64_t now) {
    uint64_t last = last_.load();
    uint64_t next = 0;
    do {
        next = std::max(now, last + 1);
    } while (!last_.compare_exchange_weak(last, next));
    return next;
}

void ScanTaskRegistry::AddScanTask(const ScanTask& task) {
    std::lock_guard hold(registryLock_);
    runningTasks_.insert_or_assign(task.TaskId, task);
}

ScanAdmission ScanTaskRegistry::Admit(const ScanTask& task, bool singleOfType,
                                      const ScanTaskCaps& caps) {
    std::lock_guard hold(registryLock_);
    size_t tasks = 0;
    size_t paths = 0;
    for (const auto& [id, entry] : runningTasks_) {
        if (entry.Owner != task.Owner) continue;
        if (singleOfType && entry.ScanType == task.ScanType) return ScanAdmission::TypeRunning;
        ++tasks;
        paths += entry.Paths.size();
    }
    if (task.Owner != 0) {
        if (tasks >= caps.tasks) return ScanAdmission::TooManyTasks;
        if (task.Paths.size() > caps.paths - std::min(paths, caps.paths)) {
            return ScanAdmission::TooManyPaths;
        }
    }
    runningTasks_.insert_or_assign(task.TaskId, task);
    return ScanAdmission::Admitted;
}

std::optional<ScanTask> ScanTaskRegistry::FindRunningTask(uint64_t id) const {
    std::lock_guard hold(registryLock_);
    auto found = runningTasks_.find(id);
    if (found == runningTasks_.end()) return std::nullopt;
    return found->second;
}

std::optional<uid_t> ScanTaskRegistry::FindOwner(uint64_t id) const {
    std::lock_guard hold(registryLock_);
    auto found = runningTasks_.find(id);
    if (found == runningTasks_.end()) return std::nullopt;
    return found->second.Owner;
}

void ScanTaskRegistry::RemoveRunningTask(uint64_t id) { TakeRunningTask(id); }

std::optional<ScanTask> ScanTaskRegistry::TakeRunningTask(uint64_t id) {
    std::optional<ScanTask> task;
    {
        std::lock_guard hold(registryLock_);
        auto found = runningTasks_.find(id);
        if (found == runningTasks_.end()) return std::nullopt;
        task = std::move(found->second);
        runningTasks_.erase(found);
        // An ended task's ids would otherwise stay in the lists for the life of the process.
        std::erase(pausedTaskIds_, id);
        std::erase(stopRequestedTaskIds_, id);
    }
    registryChanged_.notify_all();
    return task;
}

bool ScanTaskRegistry::WaitWhilePaused(uint64_t id, const PauseHook& hook) {
    std::unique_lock hold(registryLock_);
    auto mustStop = [&] {
        return waitsReleased_ || !runningTasks_.contains(id) ||
               std::find(stopRequestedTaskIds_.begin(), stopRequestedTaskIds_.end(), id) !=
                   stopRequestedTaskIds_.end();
    };
    auto paused = [&] {
        return std::find(pausedTaskIds_.begin(), pausedTaskIds_.end(), id) != pausedTaskIds_.end();
    };
    if (mustStop() || !paused()) return !mustStop();
    // The hook is told outside the lock: its end may wait for the task's turn.
    if (hook) {
        hold.unlock();
        hook(true);
        hold.lock();
    }
    registryChanged_.wait(hold, [&] { return mustStop() || !paused(); });
    const bool goOn = !mustStop();
    if (hook) {
        hold.unlock();
        hook(false);
    }
    return goOn;
}

void ScanTaskRegistry::ReleaseWaits() {
    {
        std::lock_guard hold(registryLock_);
        waitsReleased_ = true;
    }
    registryChanged_.notify_all();
}

bool ScanTaskRegistry::IsScanTypeRunning(int32_t scanType) const {
    std::lock_guard hold(registryLock_);
    return std::any_of(runningTasks_.begin(), runningTasks_.end(),
                       [&](const auto& entry) { return entry.second.ScanType == scanType; });
}

size_t ScanTaskRegistry::RunningCount() const {
    std::lock_guard hold(registryLock_);
    return runningTasks_.size();
}

void ScanTaskRegistry::AddPausedTask(uint64_t id) {
    std::lock_guard hold(registryLock_);
    pausedTaskIds_.push_back(id);
}

bool ScanTaskRegistry::RemovePausedTask(uint64_t id) {
    bool removed = false;
    {
        std::lock_guard hold(registryLock_);
        removed = EraseFirst(pausedTaskIds_, id);
    }
    registryChanged_.notify_all();
    return removed;
}

bool ScanTaskRegistry::IsTaskPaused(uint64_t id) const {
    std::lock_guard hold(registryLock_);
    return std::find(pausedTaskIds_.begin(), pausedTaskIds_.end(), id) != pausedTaskIds_.end();
}

void ScanTaskRegistry::AddStopRequest(uint64_t id) {
    {
        std::lock_guard hold(registryLock_);
        stopRequestedTaskIds_.push_back(id);
    }
    registryChanged_.notify_all();
}

bool ScanTaskRegistry::IsStopRequested(uint64_t id) const {
    std::lock_guard hold(registryLock_);
    return std::find(stopRequestedTaskIds_.begin(), stopRequestedTaskIds_.end(), id) !=
           stopRequestedTaskIds_.end();
}

void ScanTaskRegistry::UpdateTaskProgress(uint64_t id, const std::u16string& currentFile,
                                          const std::array<int64_t, 4>& values) {
    std::lock_guard hold(progressLock_);
    for (ScanProgressRecord& record : scanProgressRecords_) {
        if (record.TaskId == id) {
            record.Values = values;
            record.CurrentFile = currentFile;
            return;
        }
    }
    scanProgressRecords_.push_back({id, values, currentFile});
}

void ScanTaskRegistry::RemoveTaskProgress(uint64_t id) {
    std::lock_guard hold(progressLock_);
    auto found = std::find_if(scanProgressRecords_.begin(), scanProgressRecords_.end(),
                              [&](const ScanProgressRecord& r) { return r.TaskId == id; });
    if (found != scanProgressRecords_.end()) scanProgressRecords_.erase(found);
}

std::optional<ScanProgressRecord> ScanTaskRegistry::FindTaskProgress(uint64_t id) const {
    std::lock_guard hold(progressLock_);
    for (const ScanProgressRecord& record : scanProgressRecords_) {
        if (record.TaskId == id) return record;
    }
    return std::nullopt;
}
