#include "fsprotocol/group_events.h"

#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>

namespace fsprotocol {

bool AnswerOpen(int group, int fd, bool allow) {
    const fanotify_response answer{fd, allow ? uint32_t(FAN_ALLOW) : uint32_t(FAN_DENY)};
    for (;;) {
        if (::write(group, &answer, sizeof answer) == ssize_t(sizeof answer)) return true;
        if (errno != EINTR) return false;
    }
}

void HandleEvents(int group, const uint8_t* bytes, size_t size, const EventSink& sink) {
    auto* event = reinterpret_cast<const fanotify_event_metadata*>(bytes);
    ssize_t left = ssize_t(size);
    while (FAN_EVENT_OK(event, left)) {
        if (event->vers == FANOTIFY_METADATA_VERSION) {
            sink(event->fd, pid_t(event->pid), (event->mask & FAN_OPEN_PERM) != 0);
        } else if (event->fd >= 0) {
            if (event->mask & FAN_OPEN_PERM) AnswerOpen(group, event->fd, true);
            ::close(event->fd);
        }
        event = FAN_EVENT_NEXT(event, left);
    }
}

bool ReadEvents(int group, int batches, const EventSink& sink, int* error) {
    alignas(fanotify_event_metadata) uint8_t buffer[kEventBatch];
    bool read = false;
    for (int batch = 0; batch < batches; ++batch) {
        const ssize_t got = ::read(group, buffer, sizeof buffer);
        if (got < 0 && error != nullptr) *error = errno;
        if (got <= 0) break;
        read = true;
        HandleEvents(group, buffer, size_t(got), sink);
        if (!MayHoldMore(size_t(got))) break;
    }
    return read;
}

bool MayHoldMore(size_t size) { return size + FAN_EVENT_METADATA_LEN + 64 >= kEventBatch; }

}  // namespace fsprotocol
