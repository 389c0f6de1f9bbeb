// When a file's change time tells its content apart: a verdict kept for a file "as it is
// now" (its change time, modification time and size) stands only once a later change could
// no longer carry the same change time.
//
// The kernel stamps a change with its coarse clock (one tick, a few milliseconds) cut to
// the file system's own grain: whole seconds on some (ext4 with small inodes, ext2, FAT's
// two seconds), nanoseconds on most. A change time with no nanoseconds is taken as one of
// those coarse file systems. The change time, unlike the modification time, cannot be set
// by the file's writer. Thread-safe.
#pragma once

#include <time.h>

#include <chrono>

namespace platform {

// How long after `changeTime` a change is sure to carry another change time.
std::chrono::nanoseconds ChangeTimeGrain(const timespec& changeTime);

// True when a change made at `now` or later cannot carry `changeTime` (both on the system's
// real-time clock).
bool ChangeTimeSettled(const timespec& changeTime, const timespec& now);

}  // namespace platform
