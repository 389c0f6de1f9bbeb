// Waiting for the first of several events and descriptors with one poll, in place of
// WaitForMultipleObjects.
#pragma once

#include <chrono>
#include <span>

#include "platform/event.h"

namespace platform {

inline constexpr int kWaitFailed = -1;
inline constexpr int kWaitTimeout = -2;

// Waits until one item is ready and returns its index; when several are ready the lowest
// index wins, so callers give one item priority by its place. A ready auto-reset event is
// consumed; other items are only reported (a hung-up or failed socket counts as ready).
// Returns kWaitTimeout when the time-out passes and kWaitFailed for an empty set, a
// negative or closed descriptor, or a failed poll. Thread-safe; the descriptors stay owned
// by the caller and must stay open during the wait.
int WaitAny(std::span<const Waitable> items, std::chrono::milliseconds timeout = kInfinite);

}  // namespace platform
