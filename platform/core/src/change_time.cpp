#include "platform/change_time.h"

#include <algorithm>

namespace platform {

std::chrono::nanoseconds ChangeTimeGrain(const timespec& changeTime) {
    using std::chrono::nanoseconds;
    // Whole seconds (or FAT's two): two seconds leave no doubt.
    if (changeTime.tv_nsec == 0) return std::chrono::seconds(2);
    // Two ticks of the clock the kernel stamps inodes with, and never less than 10 ms.
    static const nanoseconds local = [] {
        timespec tick{};
        nanoseconds grain = std::chrono::milliseconds(10);
        if (::clock_getres(CLOCK_REALTIME_COARSE, &tick) == 0)
            grain = std::max(grain, 2 * (std::chrono::seconds(tick.tv_sec) + nanoseconds(tick.tv_nsec)));
        return grain;
    }();
    return local;
}

bool ChangeTimeSettled(const timespec& changeTime, const timespec& now) {
    const auto at = [](const timespec& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    return at(changeTime) + ChangeTimeGrain(changeTime) < at(now);
}

}  // namespace platform
