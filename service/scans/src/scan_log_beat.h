// The beat of the running scans' logs: every interval while a scan task runs, each running
// task's counts and the moment go into its scan log, all in one write. A service that dies
// (killed, crashed) leaves each log it cut short with the last moment its task was known to
// run and what it had scanned then, true to within the interval, which the start-up that
// closes such logs takes as their end (ServiceDatabase::InitScanLogs). Kept by a thread of
// its own, not by the walks, so that a task in one long file, or paused, is known running
// all the same; the beat sleeps while no task runs.
//
// Threads: its own; Wake and Stop from any other (the destructor stops it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "velnor/seams/service_site.h"
#include "task_run.h"

namespace Velnor::Scans {

class ScanLogBeat {
  public:
    // One write a second at most: a cut-short scan's end and counts are true to within a
    // second of its last second.
    static constexpr auto kInterval = std::chrono::seconds(1);

    // `runs` outlives the beat.
    ScanLogBeat(const Seams::ServiceSite& site, const TaskRuns& runs);
    ~ScanLogBeat();
    ScanLogBeat(const ScanLogBeat&) = delete;
    ScanLogBeat& operator=(const ScanLogBeat&) = delete;

    // A task's log began: the beat goes on while tasks run.
    void Wake();
    // Ends the thread; nothing is written after it returns.
    void Stop();

  private:
    void Run();
    // One write of every running task's figures; why it failed, or nothing.
    std::string Beat();

    Seams::ServiceSite site_;
    const TaskRuns& runs_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool woken_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace Velnor::Scans
