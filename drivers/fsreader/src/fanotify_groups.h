// The kernel's side of the clean marks (clean_marks.h) over fanotify groups: inode ignore
// marks, who can write a file, and the read leases that hold marks, their breaks told by a
// real-time signal read through a signalfd; and what an event's descriptor is open on.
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
#include "fsprotocol/group_events.h"
#include "fsprotocol/silence.h"
#include "fsreader/open_reader.h"
#include "platform/unique_fd.h"

namespace fsfilter {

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
    bool MarksMayStand() override { return fsfilter::MarksMayStand(LeaseBreakTime()); }

  private:
    bool TakeLease(int fd) const;

    std::array<int, 2> groups_{-1, -1};  // by Group
    const bool leases_;
    const pid_t leaseThread_;
};

}  // namespace fsfilter
