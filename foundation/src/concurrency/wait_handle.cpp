#include "kestrin/concurrency/wait_handle.h"

#include <poll.h>
#include <unistd.h>

namespace Velnor::Concurrency::detail {

WaitHandleImpl::~WaitHandleImpl() {
    if (close_) close_(fd_);
}

platform::Waitable WaitHandleImpl::AsWaitable() const noexcept {
    return event_ ? event_->AsWaitable() : platform::Waitable::Readable(fd_);
}

}  // namespace Velnor::Concurrency::detail

namespace Kestrin::Concurrency {

void CloseHandleIfValid(int fd) noexcept {
    if (fd != -1) ::close(fd);
}

WaitHandle::WaitHandle(int fd, CloseFunction close)
    : impl_(std::make_shared<Velnor::Concurrency::detail::WaitHandleImpl>(fd, close)) {}

WaitHandle::WaitHandle(platform::Event event)
    : impl_(std::make_shared<Velnor::Concurrency::detail::WaitHandleImpl>(std::move(event))) {}

int WaitHandle::WaitAny(const std::vector<WaitHandle>& handles, std::chrono::milliseconds timeout) {
    std::vector<platform::Waitable> items;
    items.reserve(handles.size());
    for (const WaitHandle& handle : handles) {
        if (!handle) return -1;
        items.push_back(handle.AsWaitable());
    }
    const int result = platform::WaitAny(items, timeout);
    return result >= 0 || result == kTimeout ? result : -1;
}

}  // namespace Kestrin::Concurrency
