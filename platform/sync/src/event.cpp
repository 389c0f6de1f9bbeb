#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "platform/wait.h"

namespace platform {

Waitable Waitable::Readable(int fd) { return Waitable{fd, POLLIN, false}; }
Waitable Waitable::Writable(int fd) { return Waitable{fd, POLLOUT, false}; }

Event::Event(ResetMode mode, bool initially_set)
    : fd_(::eventfd(initially_set ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK)), mode_(mode) {
    if (!fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

bool Event::Set() noexcept {
    if (!fd_) return false;
    const std::uint64_t one = 1;
    for (;;) {
        if (::write(fd_.Get(), &one, sizeof one) == sizeof one) return true;
        // EAGAIN: the counter is at its maximum, which is signalled all the same.
        if (errno == EAGAIN) return true;
        if (errno != EINTR) return false;
    }
}

bool Event::Reset() noexcept {
    if (!fd_) return false;
    std::uint64_t value;
    for (;;) {
        // The counter is read and zeroed in one step; EAGAIN means it was already clear.
        if (::read(fd_.Get(), &value, sizeof value) == sizeof value || errno == EAGAIN) {
            return true;
        }
        if (errno != EINTR) return false;
    }
}

Waitable Event::AsWaitable() const noexcept {
    return Waitable{fd_.Get(), POLLIN, mode_ == ResetMode::kAuto};
}

bool Event::Wait(std::chrono::milliseconds timeout) {
    const Waitable self = AsWaitable();
    return WaitAny({&self, 1}, timeout) == 0;
}

}  // namespace platform
