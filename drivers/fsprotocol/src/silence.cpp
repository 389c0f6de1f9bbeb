#include "fsprotocol/silence.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/unique_fd.h"

namespace fsprotocol {

std::optional<std::chrono::seconds> LeaseBreakTime() {
    platform::UniqueFd fd(::open("/proc/sys/fs/lease-break-time", O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    // A number of seconds and a newline.
    char text[32] = {};
    ssize_t got;
    do {
        got = ::read(fd.Get(), text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return std::nullopt;
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    if (end == text || seconds < 0) return std::nullopt;
    return std::chrono::seconds(seconds);
}

std::chrono::milliseconds SilenceLimit(std::chrono::milliseconds scanTimeout,
                                       std::optional<std::chrono::seconds> leaseBreak) {
    std::chrono::milliseconds limit = scanTimeout;
    if (leaseBreak) limit = std::min(limit, std::chrono::milliseconds(*leaseBreak) - std::chrono::seconds(1));
    return std::max(limit, kLeastSilence);
}

bool MarksMayStand(std::optional<std::chrono::seconds> leaseBreak) {
    return leaseBreak && SilenceLimit(std::chrono::milliseconds::max(), leaseBreak) < *leaseBreak;
}

}  // namespace fsprotocol
