// How a scan is stopped before its end: a cancellation any thread may ask for, and a
// deadline. The engine looks at the stop inside every loop whose length the scanned bytes
// decide (hashing, the section table, the heuristics' walks, archive extraction and the
// members' scans), so a stopped scan ends within a few milliseconds of the stop, its
// thread free again.
//
// A stopped scan keeps a detection it had already found; otherwise its result is level 0
// (not scanned) and its error is Reason(). A scan given no stop runs to its end.
//
// Threading: Cancel and Stopped may be called from any thread at any time; SetDeadline
// before the scan starts (it is read without ordering against the scan's start).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace Umbrane {

class ScanStop {
  public:
    // The error of a scan stopped by Cancel, and of one stopped by its deadline.
    static constexpr char kCancelledError[] = "The scan was cancelled.";
    static constexpr char kDeadlineError[] = "The scan ran out of its time.";

    ScanStop() = default;
    ScanStop(const ScanStop&) = delete;
    ScanStop& operator=(const ScanStop&) = delete;

    // Stops the scans that look at this stop; lasting.
    void Cancel() noexcept { cancelled_.store(true, std::memory_order_release); }
    // The scans stop once the steady clock passes deadline.
    void SetDeadline(std::chrono::steady_clock::time_point deadline) noexcept {
        deadline_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
    }
    bool IsCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
    // Cancelled, or past the deadline (one clock read when a deadline is set).
    bool Stopped() const noexcept {
        if (IsCancelled()) return true;
        const int64_t deadline = deadline_.load(std::memory_order_relaxed);
        return deadline != kNoDeadline &&
               std::chrono::steady_clock::now().time_since_epoch().count() >= deadline;
    }
    // Why a stopped scan stopped: the cancelled or the deadline error.
    const char* Reason() const noexcept { return IsCancelled() ? kCancelledError : kDeadlineError; }

  private:
    static constexpr int64_t kNoDeadline = INT64_MAX;
    std::atomic<bool> cancelled_{false};
    std::atomic<int64_t> deadline_{kNoDeadline};
};

}  // namespace Umbrane
