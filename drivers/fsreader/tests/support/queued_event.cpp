#include "support/queued_event.h"

#include <sys/fanotify.h>
#include <unistd.h>

namespace fsreader_testing {

bool QueueEvent(int queue, int fd, uint64_t mask, pid_t pid) {
    fanotify_event_metadata event{};
    event.event_len = FAN_EVENT_METADATA_LEN;
    event.vers = FANOTIFY_METADATA_VERSION;
    event.metadata_len = FAN_EVENT_METADATA_LEN;
    event.mask = mask;
    event.fd = fd;
    event.pid = pid;
    return ::write(queue, &event, sizeof event) == ssize_t(sizeof event);
}

}  // namespace fsreader_testing
