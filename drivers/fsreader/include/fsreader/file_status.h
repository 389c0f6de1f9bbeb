// A file's status as the reader of the filter's groups took it from an event's descriptor,
// handed on to whoever judges the file so that it need not ask again.
#pragma once

#include <sys/stat.h>
#include <time.h>

namespace fsreader {

// The status, and the real-time clock read just before: a change made after that moment
// could still carry the times the status shows.
struct FileStatus {
    struct statx status {};
    timespec takenAt{};
};

}  // namespace fsreader
