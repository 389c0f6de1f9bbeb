// How scan tasks reach the threat-protection worker and how it reports them back.
//
// The host registers each task a request starts and hands it to the ScanWorker; the worker
// scans it on threads of its own and tells the host through ScanReports: the task's begin,
// each file's begin and end, its progress, what it quarantined, and its end. While it runs
// it asks the host whether the task is paused or stop-requested.
//
// Threads: every member of both interfaces may be called from any thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ipc/messages.h"

namespace Velnor::Seams {

// One scan job as the scan task queue carries it.
struct ScanTask {
    int32_t ScanType = 0;  // ScanTypeConnector
    uint64_t TaskId = 0;
    std::vector<std::u16string> Paths;
    std::u16string TaskName;
    // The user whose request started the task (for a scheduled task, who stored it; 0:
    // root or the service itself): that user may pause, resume and stop it, and a task of
    // a user other than root runs with that user's rights.
    uid_t Owner = static_cast<uid_t>(-1);
    // That user's group as the request came with it (-1: the user's own group).
    gid_t OwnerGid = static_cast<gid_t>(-1);
    // Started by the scheduler rather than by a request: nobody waits on its detections, so
    // they take the share of each detected file's owner, as root's do, not its creator's.
    bool Scheduled = false;
};

// Told when a wait of a paused task begins (true) and when it ends (false); the end may
// block until the task may run again.
using PauseHook = std::function<void(bool paused)>;

// The host side of a running task.
class ScanReports {
  public:
    virtual ~ScanReports() = default;
    // Event 1.
    virtual void TaskBegin(const ServiceScanTaskBeginArgument& argument) = 0;
    // Event 3, before a file is scanned.
    virtual void FileBegin(const ServiceFileBeginEventArgument& argument) = 0;
    // Event 4, with the file's result.
    virtual void FileEnd(const ServiceFileEndEventArgument& argument) = 0;
    // Writes the task's scan log row as ended, in the state the counters' EndState tells
    // (ran to its end, or what cut it short), leaves the registry, stores the task's pending
    // quarantine records, sends event 2 and saves the verdict caches.
    virtual void TaskEnd(const ScanTask& task, const ServiceScanTaskEndArgument& counters) = 0;
    // A record of a file the task quarantined; stored when the task ends.
    virtual void AddPendingQuarantine(uint64_t taskId, const Quarantine& record) = 0;
    // The four values (detections, infected objects, progress, maximum) and current file.
    virtual void UpdateProgress(uint64_t taskId, const std::u16string& currentFile,
                                const std::array<int64_t, 4>& values) = 0;
    virtual bool IsTaskPaused(uint64_t taskId) const = 0;
    virtual bool IsStopRequested(uint64_t taskId) const = 0;
    // Takes the task out of the running registry; true for the one caller that did, which
    // then ends it (TaskEnd), so that a task ends exactly once.
    virtual bool TakeRunningTask(uint64_t taskId) = 0;
    // Blocks while the task is paused; false when it is to stop (stop requested, no longer
    // registered, or the waits were released), true to go on. A wait that blocks tells
    // `hook`, when given, before it blocks and after it ends.
    virtual bool WaitWhilePaused(uint64_t taskId, const PauseHook& hook = {}) = 0;
    // Makes every wait of WaitWhilePaused return false from now on (the worker's end).
    virtual void ReleaseWaits() = 0;
};

// The threat-protection side: takes tasks and runs them.
class ScanWorker {
  public:
    // Stops taking tasks and waits for those running (the reports object outlives it).
    virtual ~ScanWorker() = default;
    // Queues the task; returns at once.
    virtual void Submit(const ScanTask& task) = 0;
    // True while files of the task wait for the cloud's verdict: a stop then leaves the
    // task to end with its last verdict instead of ending it at once.
    virtual bool CloudChecksPending(uint64_t taskId) const = 0;
};

}  // namespace Velnor::Seams
