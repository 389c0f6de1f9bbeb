// A manual-reset event over an eventfd, so that waiting for it and for sockets is one poll.
// Private stand-in until the foundation's event class is available here.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

#include "platform/unique_fd.h"

namespace Kestrin::detail {

class ManualEvent {
  public:
    ManualEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (!fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ManualEvent(const ManualEvent&) = delete;
    ManualEvent& operator=(const ManualEvent&) = delete;

    // Signalled until Reset; Set on a signalled event changes nothing.
    void Set() noexcept {
        const uint64_t one = 1;
        (void)!::write(fd_.Get(), &one, sizeof one);
    }
    void Reset() noexcept {
        uint64_t value;
        (void)!::read(fd_.Get(), &value, sizeof value);
    }
    bool IsSet() const noexcept {
        pollfd p{fd_.Get(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }
    int Fd() const noexcept { return fd_.Get(); }

  private:
    platform::UniqueFd fd_;
};

}  // namespace Kestrin::detail
