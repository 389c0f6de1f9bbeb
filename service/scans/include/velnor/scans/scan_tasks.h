// The service side of scan tasks (the task itself is velnor/seams/scan_worker.h): the
// rule that gives each new task its identifier, and the registry of running, paused and
// stop-requested tasks with their progress records, which the request handlers change and
// the scan workers consult.
//
// Threads: every member of ScanTaskIdSource and ScanTaskRegistry may be called from any
// thread. The registry (tasks, pause and stop lists) has one lock and the progress records
// another; no call holds both, and none calls out while holding one.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "velnor/seams/scan_worker.h"

// Task identifiers: the UTC time of the request as a FILETIME count (100 ns since
// 1601-01-01), made strictly greater than every identifier handed out before, so that two
// requests within one clock tick (or a clock set back) never share an identifier.
class ScanTaskIdSource {
  public:
    // Current FILETIME by the system clock.
    static uint64_t FileTimeNow();
    // The next identifier for a request handled at `now` (FileTimeNow by default).
    uint64_t Next();
    uint64_t Next(uint64_t now);

  private:
    std::atomic<uint64_t> last_{0};
};

// What a scan worker last wrote for a task: four values (1: detections, 2: infected
// objects, 3: progress, 4: maximum progress) and the file being scanned.
struct ScanProgressRecord {
    uint64_t TaskId = 0;
    std::array<int64_t, 4> Values{};
    std::u16string CurrentFile;
};

// What one user other than root may have registered at once (queued, running or paused):
// tasks, and the paths those tasks were given. The caps keep one user from filling the
// queue and the memory for everyone.
struct ScanTaskCaps {
    size_t tasks = 8;
    size_t paths = 10000;
};

// Why a task was or was not registered.
enum class ScanAdmission { Admitted, TypeRunning, TooManyTasks, TooManyPaths };

class ScanTaskRegistry {
  public:
    // Inserts (or replaces) the task under its identifier.
    void AddScanTask(const Velnor::Seams::ScanTask& task);
    // Registers the task in one step unless a rule refuses it: with `singleOfType`, a task
    // of the same type and owner is registered already (each user, and the service's own
    // scans, may run one full and one quick scan: another user's, paused or not, never
    // keeps it from starting); for an owner other than root, the caps.
    ScanAdmission Admit(const Velnor::Seams::ScanTask& task, bool singleOfType,
                        const ScanTaskCaps& caps);
    // A copy of the running task, or nothing.
    std::optional<Velnor::Seams::ScanTask> FindRunningTask(uint64_t id) const;
    // The owner of the running task, or nothing; copies no paths.
    std::optional<uid_t> FindOwner(uint64_t id) const;
    // Erases the task and every occurrence of its identifier in the pause and stop lists.
    void RemoveRunningTask(uint64_t id);
    // The running task, taken out of the registry as RemoveRunningTask does; or nothing.
    std::optional<Velnor::Seams::ScanTask> TakeRunningTask(uint64_t id);
    // Blocks while the task is paused. False when it is to stop: a stop was requested, it
    // is no longer registered, or the waits were released; true to go on. A wait that
    // blocks tells `hook` (outside the lock) before it blocks and once it has ended.
    bool WaitWhilePaused(uint64_t id, const Velnor::Seams::PauseHook& hook = {});
    // Every wait returns false from now on.
    void ReleaseWaits();
    bool IsScanTypeRunning(int32_t scanType) const;
    size_t RunningCount() const;

    // The pause list keeps one entry per pause request: two pauses need two resumes.
    void AddPausedTask(uint64_t id);
    // Erases the first occurrence; false when there was none.
    bool RemovePausedTask(uint64_t id);
    bool IsTaskPaused(uint64_t id) const;

    void AddStopRequest(uint64_t id);
    bool IsStopRequested(uint64_t id) const;

    // Replaces the task's record, or appends one when it has none.
    void UpdateTaskProgress(uint64_t id, const std::u16string& currentFile,
                            const std::array<int64_t, 4>& values);
    // Erases the task's record, keeping the order of the others.
    void RemoveTaskProgress(uint64_t id);
    std::optional<ScanProgressRecord> FindTaskProgress(uint64_t id) const;

  private:
    mutable std::mutex registryLock_;  // runningTasks_, pausedTaskIds_, stopRequestedTaskIds_
    std::condition_variable registryChanged_;  // a resume, a stop, a task's end, the release
    bool waitsReleased_ = false;
    std::unordered_map<uint64_t, Velnor::Seams::ScanTask> runningTasks_;
    std::vector<uint64_t> pausedTaskIds_;
    std::vector<uint64_t> stopRequestedTaskIds_;

    mutable std::mutex progressLock_;  // scanProgressRecords_
    std::vector<ScanProgressRecord> scanProgressRecords_;
};
