// How the scheduler of threat protection reaches the host: the scheduled tasks, the start
// operations of scans, and the update apply signal. The host makes the scheduler with
// these and keeps it for its life; the scheduler runs a thread of its own.
//
// Threads: every member of ScheduleHost may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ipc/messages.h"

namespace Velnor::Seams {

class ScheduleHost {
  public:
    virtual ~ScheduleHost() = default;
    // A copy of the scheduled tasks.
    virtual std::vector<ServiceSetTimerSettingsRequest> Duties() = 0;
    // Overwrites the tick counter of the listed task with that Id (nothing when none).
    virtual void StoreRepeatedCount(int32_t id, int32_t repeatedCount) = 0;
    // The paths of the scheduled custom scan with that task GUID.
    virtual std::vector<std::u16string> CustomScanPaths(const std::u16string& taskGuid) = 0;
    // Starts the scan of the listed task with that Id for a tick taken at `fileTime` (a
    // FILETIME), with the rights of the user who stored the task; the task's identifier
    // comes from the tick. Custom (1) and removable-drive (3) scans of the paths; full and
    // quick scans are refused (false) while one of their type runs for that user. A task
    // no longer listed starts nothing.
    virtual void StartScan(int32_t dutyId, int32_t type, std::vector<std::u16string> paths,
                           uint64_t fileTime) = 0;
    virtual bool StartQuickScan(int32_t dutyId, uint64_t fileTime) = 0;
    virtual bool StartFullScan(int32_t dutyId, uint64_t fileTime) = 0;
    // Wakes the update apply thread.
    virtual void ApplyUpdateNow() = 0;
    // The automatic-update switch and period (hours).
    virtual bool AutoUpdateEnabled() = 0;
    virtual int32_t UpdatePeriodHours() = 0;
};

// The scheduler: runs from its making to its destruction, and handles minutes once started.
class Scheduler {
  public:
    // Stops the thread.
    virtual ~Scheduler() = default;
    // The end of start-up: the scheduler begins with the minute it was made in (the
    // service's start) and each one start-up took since, once, so that a task due while
    // the service started runs once it can, rather than being spent before the tasks are
    // read and scans may start.
    virtual void Start() {}
};

}  // namespace Velnor::Seams
