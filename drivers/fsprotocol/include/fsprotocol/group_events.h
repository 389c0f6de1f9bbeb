// The events of the filter's fanotify groups as both of their readers take them: the daemon
// (which lets every open go while no client reads) and the scan client (its open and close
// readers). A read brings whole events, each with a descriptor of the file the reader now
// owns; an open is answered by that descriptor's number, in the group it came from.
//
// Thread-safe: each call works on the descriptors it is given.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace fsprotocol {

// The bytes one read of a group takes at most: at most that many / 24 new descriptors.
inline constexpr size_t kEventBatch = 4096;
// The batches the closes' group is read in at most at a time: the rest wait in the kernel's
// bounded queue (an overflow loses only the early look at a file, which its next open
// makes up for).
inline constexpr int kCloseBatches = 16;

// Answers the open held under `fd` in the group `group`; false when the kernel refused the
// answer (no open waits under that number: another reader answered it already).
bool AnswerOpen(int group, int fd, bool allow);

// Each event goes to the sink with its descriptor, the receiver's to close (for an open it
// is also the number the kernel knows the open by).
using EventSink = std::function<void(int fd, pid_t pid, bool open)>;
// Reads the events of `group` without waiting, at most `batches` reads (of kEventBatch
// bytes), until one leaves room for more (the queue was empty). One of another format is
// allowed and closed here. True when anything was read; *error (when given) the errno
// value of a read that failed.
bool ReadEvents(int group, int batches, const EventSink& sink, int* error = nullptr);
// One batch read already.
void HandleEvents(int group, const uint8_t* bytes, size_t size, const EventSink& sink);
// Whether a read that got `size` bytes may have left events behind: it left no room for
// another (one that did emptied the queue, and the group tells of new ones).
bool MayHoldMore(size_t size);

}  // namespace fsprotocol
