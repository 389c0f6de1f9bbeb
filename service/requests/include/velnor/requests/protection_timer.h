// The wait of a timed disable of a protection switch: the switch turns itself on again
// after the given minutes. The wait is computed in 64-bit milliseconds, and a minute count
// outside 0..kMaxDisableMinutes is refused rather than wrapped into another wait.
// Pure; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace Velnor::Requests {

// One year: no user interface offers more, and any larger count is a malformed request.
inline constexpr int64_t kMaxDisableMinutes = 365 * 24 * 60;

// The wait for `minutes`, or nothing when the count is out of range.
inline std::optional<std::chrono::milliseconds> TimedDisableWait(int32_t minutes) {
    if (minutes < 0 || minutes > kMaxDisableMinutes) return std::nullopt;
    return std::chrono::milliseconds(int64_t{minutes} * 60000);
}

}  // namespace Velnor::Requests
