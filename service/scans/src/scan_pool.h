// The scan worker's threads: one per place, taking tasks in the turns scan_turns.h decides,
// and one more for each task that waits while paused, so that a paused task keeps its
// thread but never a place. A thread whose task ended leaves when the pool has more than it
// needs now that a parked task went on.
//
// Threads: Submit and ParkingOf's hooks from any thread; Stop and the destructor from the
// owning one. `run` runs on the pool's threads; what it throws is logged, and the thread
// takes its next task.
#pragma once

#include <sys/types.h>

#include <functional>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "velnor/seams/scan_worker.h"
#include "scan_turns.h"

namespace Velnor::Scans {

class ScanPool {
  public:
    // log: the service's log (empty: nothing is written).
    ScanPool(unsigned places, std::function<void(Seams::ScanTask&)> run,
             std::function<void(std::string_view)> log);
    ~ScanPool();  // Stop()
    ScanPool(const ScanPool&) = delete;
    ScanPool& operator=(const ScanPool&) = delete;

    void Submit(const Seams::ScanTask& task);
    // The hook that gives the owner's place up while its task waits paused.
    Seams::PauseHook ParkingOf(uid_t owner);
    // Hands out what was queued, then ends the threads once their tasks are done (the
    // caller releases the pauses first).
    void Stop();

  private:
    void StartTakerLocked();
    void TakeTurns();
    void Log(const Seams::ScanTask& task, std::string_view error) const noexcept;
    bool Leaves();
    void Park(uid_t owner);
    void Unpark(uid_t owner);

    const unsigned places_;
    const std::function<void(Seams::ScanTask&)> run_;
    const std::function<void(std::string_view)> log_;
    ScanTurns<Seams::ScanTask> turns_;
    std::mutex lock_;
    std::list<std::thread> threads_;
    std::vector<std::thread::id> left_;  // threads that left the pool, to be joined
    size_t takers_ = 0;                  // threads of the pool that take tasks
    size_t parked_ = 0;                  // tasks of the pool that wait while paused
    bool stopping_ = false;
    bool stopped_ = false;
};

}  // namespace Velnor::Scans
