// Events over eventfd, in place of Windows event objects. An event is a descriptor that
// polls readable while it is signalled, so waits can mix events with sockets in one poll
// (see platform/wait.h).
#pragma once

#include <chrono>

#include "platform/unique_fd.h"

namespace platform {

// Manual: stays signalled until Reset. Auto: one successful wait consumes the signal.
enum class ResetMode { kManual, kAuto };

// An infinite time-out for the waits of this library.
inline constexpr std::chrono::milliseconds kInfinite{-1};

// One pollable thing to wait for: a descriptor, the poll events that make it ready and
// whether a wait must consume the readiness (auto-reset events).
struct Waitable {
    int fd = -1;
    short events = 0;
    bool consume = false;

    static Waitable Readable(int fd);
    static Waitable Writable(int fd);
};

// Thread contract: Set, Reset and Wait may be called from any number of threads at once.
// Failure: the constructor throws std::system_error when no descriptor is left.
class Event {
  public:
    explicit Event(ResetMode mode, bool initially_set = false);
    Event(Event&&) noexcept = default;
    Event& operator=(Event&&) noexcept = default;

    // Signals the event; setting a signalled event changes nothing. False only when the
    // event was moved from.
    bool Set() noexcept;
    // Clears the signal. False only when the event was moved from.
    bool Reset() noexcept;
    // Waits until the event is signalled (and, for an auto-reset event, consumes it) or the
    // time-out passes; true when signalled. Prefer WaitAny with a stop event beside it.
    bool Wait(std::chrono::milliseconds timeout = kInfinite);

    ResetMode Mode() const noexcept { return mode_; }
    // The descriptor to poll for POLLIN; stays owned by the event.
    int Descriptor() const noexcept { return fd_.Get(); }
    // The event as a member of a WaitAny set.
    Waitable AsWaitable() const noexcept;

  private:
    UniqueFd fd_;
    ResetMode mode_;
};

}  // namespace platform
