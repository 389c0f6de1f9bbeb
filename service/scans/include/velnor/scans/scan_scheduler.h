// The scheduler of threat protection: wakes at every minute boundary, handles each minute
// once, and starts the scheduled tasks due in it (scans through the host's start
// operations, update tasks by waking the update apply thread).
//
// Threads: one thread of its own; the clock may be read and waited on from it.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>

#include "velnor/seams/scheduler.h"

namespace Velnor::Scans {

// Where the scheduler takes the time from: the real-time clock unless a test injects one.
class SchedulerClock {
  public:
    virtual ~SchedulerClock() = default;
    // Seconds since 1970-01-01 UTC, with their fraction in nanoseconds.
    virtual std::chrono::system_clock::time_point Now() = 0;
    // Waits until Now() reaches `when` or `stopping` holds (checked whenever woken);
    // returns at once when either already does. `wake` is notified by a stop.
    virtual void WaitUntil(std::chrono::system_clock::time_point when,
                           const std::function<bool()>& stopping) = 0;
    virtual void Wake() = 0;
};

std::unique_ptr<SchedulerClock> MakeSystemSchedulerClock();

// One pass over the tasks for the minute that `now` lies in (exposed for tests).
void RunSchedulerTick(Seams::ScheduleHost& host, std::chrono::system_clock::time_point now);

std::unique_ptr<Seams::Scheduler> MakeScanScheduler(Seams::ScheduleHost& host,
                                                    std::unique_ptr<SchedulerClock> clock);

}  // namespace Velnor::Scans
