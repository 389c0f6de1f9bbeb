// A fanotify event as the kernel queues it, written to a socket that stands in for a
// group, for the readers' and the client's tests.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace fsreader_testing {

// Writes the event of `mask` (FAN_OPEN_PERM, FAN_CLOSE_WRITE, ...) on the descriptor `fd`
// by `pid` to `queue`, as one read of the group would bring it; false when the write fails.
bool QueueEvent(int queue, int fd, uint64_t mask, pid_t pid);

}  // namespace fsreader_testing
