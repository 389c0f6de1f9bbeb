#include "scan_pool.h"

#include <algorithm>
#include <exception>
#include <string>

namespace Velnor::Scans {

ScanPool::ScanPool(unsigned places, std::function<void(Seams::ScanTask&)> run,
                   std::function<void(std::string_view)> log)
    : places_(std::max(1u, places)),
      run_(std::move(run)),
      log_(std::move(log)),
      turns_(std::max(1u, places_ / 4), places_) {
    std::lock_guard hold(lock_);
    for (unsigned i = 0; i < places_; ++i) StartTakerLocked();
}

ScanPool::~ScanPool() { Stop(); }

void ScanPool::Submit(const Seams::ScanTask& task) { turns_.Push(task.Owner, task); }

Seams::PauseHook ScanPool::ParkingOf(uid_t owner) {
    return [this, owner](bool paused) {
        if (paused) {
            Park(owner);
        } else {
            Unpark(owner);
        }
    };
}

void ScanPool::Stop() {
    turns_.Stop();
    {
        std::lock_guard hold(lock_);
        if (stopped_) return;
        stopped_ = true;
        stopping_ = true;  // no thread is started from here on: the list holds them all
    }
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

void ScanPool::StartTakerLocked() {
    if (stopping_) return;
    // Threads that left the pool are joined here rather than kept.
    for (const std::thread::id id : left_) {
        auto found = std::find_if(threads_.begin(), threads_.end(),
                                  [id](const std::thread& t) { return t.get_id() == id; });
        if (found != threads_.end()) {
            found->join();
            threads_.erase(found);
        }
    }
    left_.clear();
    ++takers_;
    threads_.emplace_back([this] { TakeTurns(); });
}

void ScanPool::TakeTurns() {
    while (std::optional<std::pair<uid_t, Seams::ScanTask>> next = turns_.Take()) {
        // A task that throws ends there; its thread takes the next one.
        try {
            run_(next->second);
        } catch (const std::exception& error) {
            Log(next->second, error.what());
        } catch (...) {
            Log(next->second, "an unknown error");
        }
        turns_.Done(next->first);
        if (Leaves()) return;
    }
}

void ScanPool::Log(const Seams::ScanTask& task, std::string_view error) const noexcept {
    // Said from a handler: a line that cannot be made or written is lost, never the thread.
    try {
        if (log_) {
            log_("Scan task " + std::to_string(task.TaskId) + " ended by an error its run did not handle: " +
                 std::string(error));
        }
    } catch (...) {
    }
}

// True when the calling thread, its task done, is one more than the pool needs now that a
// parked task has gone on: it leaves.
bool ScanPool::Leaves() {
    std::lock_guard hold(lock_);
    if (takers_ - parked_ <= places_) return false;
    --takers_;
    left_.push_back(std::this_thread::get_id());
    return true;
}

// A paused task gives its place up; a thread takes its part in the pool meanwhile.
void ScanPool::Park(uid_t owner) {
    turns_.Park(owner);
    std::lock_guard hold(lock_);
    ++parked_;
    if (takers_ - parked_ < places_) StartTakerLocked();
}

void ScanPool::Unpark(uid_t owner) {
    turns_.Resume(owner);
    std::lock_guard hold(lock_);
    --parked_;
}

}  // namespace Velnor::Scans
