#include "platform/wait.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace platform {
namespace {

// Takes the signal of a ready auto-reset event; false when another waiter took it first.
bool Consume(int fd) {
    std::uint64_t value;
    for (;;) {
        if (::read(fd, &value, sizeof value) == sizeof value) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace

int WaitAny(std::span<const Waitable> items, std::chrono::milliseconds timeout) {
    if (items.empty()) return kWaitFailed;
    std::vector<pollfd> fds;
    fds.reserve(items.size());
    for (const Waitable& item : items) {
        // poll would skip a negative descriptor silently; a wait on nothing is a fault.
        if (item.fd < 0) return kWaitFailed;
        fds.push_back(pollfd{item.fd, item.events, 0});
    }

    using Clock = std::chrono::steady_clock;
    const bool infinite = timeout < std::chrono::milliseconds::zero();
    const Clock::time_point deadline = infinite ? Clock::time_point::max() : Clock::now() + timeout;
    for (;;) {
        int wait_ms = -1;
        if (!infinite) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait_ms = left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
        }
        for (pollfd& p : fds) p.revents = 0;
        const int ready = ::poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return kWaitFailed;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            const short revents = fds[i].revents;
            if (revents == 0) continue;
            if (revents & POLLNVAL) return kWaitFailed;
            if (items[i].consume && !Consume(items[i].fd)) continue;  // lost the race; look on
            return static_cast<int>(i);
        }
        if (!infinite && Clock::now() >= deadline) return kWaitTimeout;
    }
}

}  // namespace platform
