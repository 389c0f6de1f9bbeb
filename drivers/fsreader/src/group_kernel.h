// The kernel below the open reader (fsreader/open_reader.h), as an environment the reader
// is handed: the groups' events and the answers to their opens, what an event's descriptor
// is open on, who opened it, the process's descriptors, the lease breaks, the clock, and
// (MarkKernel, clean_marks.h) the clean marks and the leases that hold them. The real one
// is fanotify's (fanotify_groups.h); the reader's tests give an in-memory one, so that its
// rules are tested without root.
//
// Threads: any number at once, but for TakeBreaks and ReadBreaks (the breaks' thread only)
// and DropGroups (nothing else runs meanwhile: the reader sees to it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "clean_marks.h"
#include "file_facts.h"
#include "fsprotocol/group.h"
#include "fsprotocol/group_events.h"
#include "fsreader/file_status.h"
#include "platform/unique_fd.h"

namespace fsreader {

class GroupKernel : public MarkKernel {
  public:
    using Clock = std::chrono::steady_clock;

    // The time the reader's deadlines are measured in.
    virtual Clock::time_point Now() = 0;

    // ---- The groups ----
    // A group's descriptor to wait on (readable: events came); -1 for a group not handed
    // over, and after DropGroups.
    virtual int GroupFd(fsprotocol::Group group) const = 0;
    // One read of `group`'s events, without waiting: each event goes to `sink` with its
    // descriptor, the sink's to close (for an open, the number the kernel knows it by). True
    // when anything came, *more then telling whether the read may have left events behind
    // (it filled its batch); false otherwise, *error then the read's errno value (EAGAIN:
    // nothing waits; EMFILE, ENFILE: no descriptor could be made for the next event).
    virtual bool ReadBatch(fsprotocol::Group group, const fsprotocol::EventSink& sink, bool* more,
                           int* error) = 0;
    // Answers the open held under the number `fd` in `group`. False when the kernel refused
    // the answer (no open waits under that number: the daemon let it go first), or the
    // groups were dropped.
    virtual bool Answer(fsprotocol::Group group, int fd, bool allow) = 0;
    // The groups go: nothing is read, answered or marked through them any more.
    virtual void DropGroups() = 0;

    // ---- The files and who opened them ----
    // The file `fd` is open on; nothing when it cannot be told. `status` (when given)
    // receives the status it was told by, and the moment it was taken.
    virtual std::optional<FileFacts> FactsOf(int fd, FileStatus* status) = 0;
    // The name of the file `fd` is open on, for the log; nothing when the kernel gives none.
    virtual std::optional<std::string> NameOf(int fd) = 0;
    // The user process `pid` runs as (whose turn its open waits in); root where it is gone.
    virtual uid_t UserOf(pid_t pid) = 0;

    // ---- The process's descriptors (each event read makes one) ----
    // The most it may have open; nothing when that cannot be told.
    virtual std::optional<uint64_t> DescriptorLimit() = 0;
    // The lowest number free now; -1 when none could be had.
    virtual int LowestFreeDescriptor() = 0;

    // ---- Lease breaks ----
    // Called once, on the one thread that takes the breaks, before any lease is taken: the
    // descriptor that thread waits on (readable: ReadBreaks has some). Invalid where breaks
    // cannot be told: then no lease is taken, and no file is marked.
    virtual platform::UniqueFd TakeBreaks() = 0;
    // The breaks that came, each to `sink` by its lease's descriptor, and kEveryLease once
    // when some were lost.
    static constexpr int kEveryLease = -1;
    virtual void ReadBreaks(int breaks, const std::function<void(int lease)>& sink) = 0;

    std::optional<FileFacts> Describe(int fd) override { return FactsOf(fd, nullptr); }
};

}  // namespace fsreader
