// The kernel's side of the clean marks (clean_marks.h) over fanotify groups: inode ignore
// marks, who can write a file, and the read leases that hold marks, their breaks told by a
// real-time signal read through a signalfd; and the reading and answering of the groups'
// events, the same for the daemon (fanotify_queue.h) and the scan client that reads the
// opens (open_reader.h), which alone sets marks.
//
// A lease's break signal goes to the thread named to take it (leaseThread), the one thread
// of the reader that blocks the signals and reads them.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clean_marks.h"
#include "file_facts.h"
#include "fsfilter/open_reader.h"
#include "platform/unique_fd.h"

namespace fsfilter {

// How long the kernel lets a lease's holder take to give it back before it breaks the lease
// itself (/proc/sys/fs/lease-break-time): read when asked, since it may change at any time.
// Nothing when it cannot be read.
std::optional<std::chrono::seconds> LeaseBreakTime();

// One rule for the daemon and the reader: how long the daemon lets the client that reads the
// groups stay silent before it takes them back (and the client's marks go with them): the
// scan time-out, an open's documented wait, and a second less than the kernel's lease-break
// time, so that the marks go before the kernel gives a silent client's lease away; never
// less than a second, the least silence that counts on a loaded machine.
inline constexpr std::chrono::milliseconds kLeastSilence{1000};
std::chrono::milliseconds SilenceLimit(std::chrono::milliseconds scanTimeout,
                                       std::optional<std::chrono::seconds> leaseBreak);
// Whether a clean mark may stand at that lease-break time: whatever the scan time-out, the
// silence limit stays below it (the lease-break time is 2 s or more). Otherwise no mark is
// set, and those that stand are flushed: a file is judged at every open.
bool MarksMayStand(std::optional<std::chrono::seconds> leaseBreak);

// Gives back the leases that process `pid` (`pidfd`) holds under any of `descriptors`: the
// daemon's take-back of a silent client, whose writers would otherwise wait for the kernel's
// lease break. A lease belongs to the open file, so it is given back on a copy of the
// descriptor (pidfd_getfd(2)). How many were given back.
size_t GiveLeasesBack(int pidfd, pid_t pid, const std::vector<int>& descriptors);

// The lease breaks' signal and SIGIO (sent instead when the kernel's queue of real-time
// signals is full).
int LeaseSignal();
sigset_t LeaseSignals();
// Blocks them in the calling thread: they are read through a signalfd.
void BlockLeaseSignals();

// A signalfd of the lease signals, non-blocking (of the calling thread, which blocks them).
platform::UniqueFd LeaseBreakReader();
// The lease breaks `signals` holds: each by its lease's descriptor, and kEveryLease once
// when some were lost.
inline constexpr int kEveryLease = -1;
void ReadLeaseBreaks(int signals, const std::function<void(int lease)>& sink);

// The file `fd` is open on; nothing when it cannot be stat'ed. `status` (when given)
// receives the status it was told by.
std::optional<FileFacts> DescribeFile(int fd, FileStatus* status = nullptr);

// The name of the file `fd` is open on, as this process's namespace shows it; nothing when
// the kernel cannot give one (a name longer than a page).
std::optional<std::string> FileNameOf(int fd);

// Answers the open held under `fd` in the group `group`; false when the kernel refused the
// answer (no open waits under that number: another reader answered it already).
bool AnswerOpen(int group, int fd, bool allow);

// Reads the events of `group` without waiting, at most `batches` reads (of kEventBatch
// bytes: at most that many / 24 new descriptors each), until one leaves room for more (the
// queue was empty). Each event goes to `sink` with its descriptor, the receiver's to close
// (for an open it is also the number the kernel knows the open by); one of another
// format is allowed and closed here. True when anything was read; *error (when given) the
// errno value of a read that failed.
inline constexpr size_t kEventBatch = 4096;
using EventSink = std::function<void(int fd, pid_t pid, bool open)>;
bool ReadEvents(int group, int batches, const EventSink& sink, int* error = nullptr);
// The batches the closes' group is read in at most at a time: the rest wait in the kernel's
// bounded queue (an overflow loses only the early look at a file, which its next open
// makes up for).
inline constexpr int kCloseBatches = 16;
// One batch read already.
void HandleEvents(int group, const uint8_t* bytes, size_t size, const EventSink& sink);
// Whether a read that got `size` bytes may have left events behind: it left no room for
// another (one that did emptied the queue, and the group tells of new ones).
bool MayHoldMore(size_t size);

class GroupMarks final : public MarkKernel {
  public:
    // `leases`: breaks can be told (a signalfd reads them); without, no lease is taken (and
    // no mark set). `leaseThread`: the thread their signals go to (0: the process). An
    // event's open file is the reader's alone (it reads the group and hands no descriptor
    // out), so a duplicate of the event's descriptor holds its lease.
    GroupMarks(bool leases, pid_t leaseThread) : leases_(leases), leaseThread_(leaseThread) {}
    // The group's descriptor, borrowed (-1: none, nothing marked in it).
    void SetGroup(Group group, int fd) { groups_[size_t(group)] = fd; }

    std::optional<FileFacts> Describe(int fd) override { return DescribeFile(fd); }
    platform::Writers WritersOf(int fd) override;
    bool MarkClean(Group group, int fd) override;
    platform::UniqueFd MarkLeased(Group group, int fd) override;
    bool LeaseHeld(int lease) override;
    void UnmarkClean(Group group, int fd) override;
    void EndLease(platform::UniqueFd lease) override;
    void FlushCleanMarks() override;
    // The kernel's lease-break time as read within the last second: reading it costs as much
    // as a tenth of a first open's judgement, and a value lowered meanwhile is also met by
    // the daemon, which flushes the marks at its next look at the client.
    bool MarksMayStand() override;

  private:
    bool TakeLease(int fd) const;

    std::array<int, 2> groups_{-1, -1};  // by Group
    const bool leases_;
    const pid_t leaseThread_;
    // The last answer of MarksMayStand, and when it was read (the caller's lock).
    bool mayStand_ = false;
    std::chrono::steady_clock::time_point mayStandRead_{};
};

}  // namespace fsfilter
