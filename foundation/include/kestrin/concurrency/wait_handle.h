// Shared handles to waitable objects (events and other descriptors) and waiting for the
// first of several of them. Everything here is shared by reference counting: a copy of a
// WaitHandle refers to the same object, which is closed when the last copy goes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "platform/event.h"
#include "platform/wait.h"

namespace Velnor::Concurrency::detail {

// One waitable object: an event, or a descriptor (a socket, say) closed by the function
// chosen when it was wrapped. Held by shared ownership; the object is closed when the
// last owner goes. Thread contract: Set, Reset and waits may run on any threads at once.
class WaitHandleImpl {
  public:
    using CloseFunction = void (*)(int fd);

    explicit WaitHandleImpl(platform::Event event) : event_(std::move(event)) {}
    // Takes the descriptor; close (if not null) runs once, when this object is destroyed.
    WaitHandleImpl(int fd, CloseFunction close) noexcept : fd_(fd), close_(close) {}
    WaitHandleImpl(const WaitHandleImpl&) = delete;
    WaitHandleImpl& operator=(const WaitHandleImpl&) = delete;
    ~WaitHandleImpl();

    // Signal / clear an event; false for a descriptor that is not an event.
    bool Set() noexcept { return event_ && event_->Set(); }
    bool Reset() noexcept { return event_ && event_->Reset(); }

    int Descriptor() const noexcept { return event_ ? event_->Descriptor() : fd_; }
    // An event waits by its reset mode; another descriptor waits until it is readable.
    platform::Waitable AsWaitable() const noexcept;

  private:
    std::optional<platform::Event> event_;
    int fd_ = -1;
    CloseFunction close_ = nullptr;
};

}  // namespace Velnor::Concurrency::detail

namespace Kestrin::Concurrency {

// The standard close function of wrapped descriptors: closes any descriptor but -1.
void CloseHandleIfValid(int fd) noexcept;

class WaitHandle {
  public:
    using CloseFunction = Velnor::Concurrency::detail::WaitHandleImpl::CloseFunction;

    // Returned by WaitAny when its time-out passes.
    static constexpr int kTimeout = platform::kWaitTimeout;

    // An empty handle: Set fails, and a wait that includes it fails.
    WaitHandle() = default;
    // Takes ownership of the descriptor; close runs when the last copy goes.
    WaitHandle(int fd, CloseFunction close);
    // Takes ownership of an event.
    explicit WaitHandle(platform::Event event);
    // Shares an object that others hold as well.
    explicit WaitHandle(std::shared_ptr<Velnor::Concurrency::detail::WaitHandleImpl> impl) noexcept
        : impl_(std::move(impl)) {}

    // Signals the event; true on success, false for an empty handle or a non-event.
    bool Set() const noexcept { return impl_ && impl_->Set(); }
    // Clears the event; true on success, false for an empty handle or a non-event.
    bool Reset() const noexcept { return impl_ && impl_->Reset(); }

    // The descriptor to poll (owned by the handle), -1 when empty.
    int Descriptor() const noexcept { return impl_ ? impl_->Descriptor() : -1; }
    // The handle as a member of a platform::WaitAny set, e.g. a stop event beside a
    // socket waited for writable; an empty handle gives a member that fails the wait.
    platform::Waitable AsWaitable() const noexcept {
        return impl_ ? impl_->AsWaitable() : platform::Waitable{};
    }
    explicit operator bool() const noexcept { return static_cast<bool>(impl_); }
    const std::shared_ptr<Velnor::Concurrency::detail::WaitHandleImpl>& Impl() const noexcept {
        return impl_;
    }

    // Waits until one handle is signalled (a descriptor: readable) and returns its index;
    // when several are, the lowest index wins, so callers give one handle priority by its
    // place (a stop event goes last). A signalled auto-reset event is consumed. Returns -1
    // for an empty vector, an empty handle among them or a failed wait, kTimeout when the
    // time-out passes. Thread-safe.
    static int WaitAny(const std::vector<WaitHandle>& handles,
                       std::chrono::milliseconds timeout = platform::kInfinite);

  private:
    std::shared_ptr<Velnor::Concurrency::detail::WaitHandleImpl> impl_;
};

// A WaitHandle over a new manual-reset event, not signalled. Throws std::system_error when
// the system has no descriptor left.
class ManualResetEvent : public WaitHandle {
  public:
    ManualResetEvent() : WaitHandle(platform::Event(platform::ResetMode::kManual)) {}
};

}  // namespace Kestrin::Concurrency
