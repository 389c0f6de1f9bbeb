// A wait that ends when its time is up, when it is woken, or when the delay is stopped.
// Arm hands out the ticket of the next wait and wakes the waits armed before it, so a wake
// that arrives between Arm and Wait still ends that wait. Once stopped, every wait ends at
// once. Any member from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Velnor::Requests {

class StoppableDelay {
  public:
    enum class End { Elapsed, Woken, Stopped };

    uint64_t Arm() {
        std::lock_guard hold(lock_);
        ++generation_;
        changed_.notify_all();
        return generation_;
    }
    // Ends the wait of the latest ticket (and of every earlier one).
    void Wake() {
        std::lock_guard hold(lock_);
        ++generation_;
        changed_.notify_all();
    }
    void Stop() {
        std::lock_guard hold(lock_);
        stopped_ = true;
        changed_.notify_all();
    }
    End Wait(uint64_t ticket, std::chrono::milliseconds wait) {
        std::unique_lock hold(lock_);
        changed_.wait_for(hold, wait, [&] { return stopped_ || generation_ != ticket; });
        if (stopped_) return End::Stopped;
        return generation_ != ticket ? End::Woken : End::Elapsed;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    uint64_t generation_ = 0;
    bool stopped_ = false;
};

}  // namespace Velnor::Requests
