// The open reader's kernel (group_kernel.h) over the fanotify groups the daemon handed over:
// the events read from them and the answers written to them, what an event's descriptor is
// open on (statx, /proc/self/fd), who opened it (/proc), the process's descriptors, and the
// clean marks (inode ignore marks) with the read leases that hold them, their breaks told by
// a real-time signal read through a signalfd.
//
// A lease's break signal goes to the thread that took the breaks (TakeBreaks), the one
// thread of the reader that blocks the signals and reads them; made, the groups catch the
// signals any other thread may get for a moment (a break told before the thread was named,
// or a probe's).
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <string>

#include "group_kernel.h"
#include "platform/unique_fd.h"

namespace fsreader {

// The file `fd` is open on; nothing when it cannot be stat'ed. `status` (when given)
// receives the status it was told by.
std::optional<FileFacts> DescribeFile(int fd, FileStatus* status = nullptr);

// The name of the file `fd` is open on, as this process's namespace shows it; nothing when
// the kernel cannot give one (a name longer than a page).
std::optional<std::string> FileNameOf(int fd);

class FanotifyGroups final : public GroupKernel {
  public:
    // The opens' group and the overlays' (invalid: no overlay is watched), read without
    // waiting from now on, whatever the giver made of them.
    FanotifyGroups(platform::UniqueFd opens, platform::UniqueFd overlays);

    Clock::time_point Now() override { return Clock::now(); }
    int GroupFd(fsprotocol::Group group) const override { return groups_[size_t(group)].Get(); }
    bool ReadBatch(fsprotocol::Group group, const fsprotocol::EventSink& sink, bool* more,
                   int* error) override;
    bool Answer(fsprotocol::Group group, int fd, bool allow) override;
    void DropGroups() override;
    std::optional<FileFacts> FactsOf(int fd, FileStatus* status) override { return DescribeFile(fd, status); }
    std::optional<std::string> NameOf(int fd) override { return FileNameOf(fd); }
    uid_t UserOf(pid_t pid) override;
    std::optional<uint64_t> DescriptorLimit() override;
    int LowestFreeDescriptor() override;
    platform::UniqueFd TakeBreaks() override;
    void ReadBreaks(int breaks, const std::function<void(int lease)>& sink) override;

    // An event's open file is the reader's alone (it reads the group and hands no
    // descriptor out), so a duplicate of the event's descriptor holds its lease.
    platform::Writers WritersOf(int fd) override;
    bool MarkClean(fsprotocol::Group group, int fd) override;
    platform::UniqueFd MarkLeased(fsprotocol::Group group, int fd) override;
    bool LeaseHeld(int lease) override;
    void UnmarkClean(fsprotocol::Group group, int fd) override;
    void EndLease(platform::UniqueFd lease) override;
    void FlushCleanMarks() override;
    // The kernel's lease-break time as read within the last second: reading it costs as much
    // as a tenth of a first open's judgement, and a value lowered meanwhile is also met by
    // the daemon, which flushes the marks at its next look at the client.
    bool MarksMayStand() override;

  private:
    bool TakeLease(int fd) const;

    std::array<platform::UniqueFd, 2> groups_;  // by Group
    // The processes' folder: an opener's user is its entry's owner.
    platform::UniqueFd proc_;
    // Set by TakeBreaks, before any lease: whether breaks can be told, and the thread their
    // signals go to.
    bool leases_ = false;
    pid_t leaseThread_ = 0;
    // The last answer of MarksMayStand, and when it was read (the caller's lock).
    bool mayStand_ = false;
    Clock::time_point mayStandRead_{};
};

}  // namespace fsreader
