// The kernel's file events through fanotify: the group that holds the opens of every
// watched file system but the overlays (FAN_OPEN_PERM, filesystem marks), the group of the
// closes of modified files (FAN_CLOSE_WRITE, a notification group read in batches), and the
// overlays' group, read on a thread of its own (making the descriptor of an overlay file's
// event opens the file beneath, which the main group then sees from the daemon itself and
// allows at once; read on the main thread, that open would wait for the very thread that
// made it). Event descriptors are read-only. Beside them, the kernel's side of the clean
// marks (clean_marks.h): the groups' ignore marks, and the read leases that hold them with
// their breaks, told by a real-time signal read through a signalfd (LeaseBreaksFd).
//
// Threads: everything from the daemon's loop; the overlay reader only reads the overlay
// group and hands one batch at a time over. Every thread of the process blocks the lease
// signals (fsfilter::BlockLeaseSignals, before the first thread starts).
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "group_marks.h"
#include "kernel_queue.h"
#include "platform/unique_fd.h"

namespace fsfilter {

class FanotifyQueue final : public KernelQueue {
  public:
    // The main group and the closes' group; null with the reason on failure, *unavailable
    // set when the kernel has no fanotify permission events.
    static std::unique_ptr<FanotifyQueue> Create(std::string* error, bool* unavailable);
    ~FanotifyQueue() override;

    // Watches the file system of what `path` names relative to `dirFd` (null: dirFd
    // itself, an O_PATH descriptor): its opens in `group`, and but for overlays its closes
    // of modified files. Where the kernel refuses a filesystem mark the mount is watched
    // instead and *note says so (only opens through that mount are then seen). 0 or an
    // errno value (EINVAL for a permission event: the kernel was built without them).
    int MarkFileSystem(Group group, int dirFd, const char* path, std::string* note);
    // The overlays' group and its reader, started once; 0 or an errno value.
    int StartOverlays(std::string* error);

    // What the loop waits on: opens came; closes came; the overlay reader has a batch
    // (-1 until overlays are watched).
    int OpensFd() const { return groups_[0].Get(); }
    int ClosesFd() const { return closes_.Get(); }
    int OverlayFd() const { return overlayWake_.Get(); }
    // The group the scan client may allow opens through.
    int MainGroupFd() const { return groups_[0].Get(); }
    // Lease breaks came (-1 when they cannot be told: no lease is then taken).
    int LeaseBreaksFd() const { return leaseBreaks_.Get(); }

    using Sink = std::function<void(const FileEvent&)>;
    // The opens that came, until the queue is empty.
    void ReadOpens(const Sink& sink);
    // The closes that came, a bounded number of batches: the rest wait in the kernel's
    // bounded queue (an overflow loses only the early look at a file, which its next open
    // makes up for).
    void ReadCloses(const Sink& sink);
    // The overlay reader's batch, and the reader told to read on.
    void TakeOverlayEvents(const Sink& sink);
    // The lease breaks that came (fsfilter::ReadLeaseBreaks).
    void ReadLeaseBreaks(const std::function<void(int lease)>& sink) {
        fsfilter::ReadLeaseBreaks(leaseBreaks_.Get(), sink);
    }
    // The clean marks' kernel over the groups.
    MarkKernel& Marks() { return marks_; }

    void Answer(Group group, int fd, bool allow) override;
    std::optional<FileFacts> Describe(int fd) override;
    std::optional<std::string> NameOf(int fd) override;
    bool NameReaches(int fd, const std::string& name) override;
    std::optional<size_t> DescriptorLimitOf(pid_t pid) override;
    void AllowNumbersBelow(Group group, size_t below) override;

  private:
    explicit FanotifyQueue(bool leases) : marks_(leases, 0) {}
    void HandleBatch(const uint8_t* bytes, size_t size, Group group, const Sink& sink);
    EventSink SinkOf(Group group, const Sink& sink) const;
    void ReadOverlayGroup();

    std::array<platform::UniqueFd, 2> groups_;  // by Group
    platform::UniqueFd closes_;
    platform::UniqueFd leaseBreaks_;  // a signalfd
    GroupMarks marks_;
    // The overlay reader hands one batch at a time to the loop.
    std::thread overlayReader_;
    platform::UniqueFd overlayWake_, overlayStop_;
    std::mutex overlayLock_;
    std::condition_variable overlayTaken_;
    std::vector<uint8_t> overlayBatch_;  // guarded by overlayLock_; empty once taken
    bool overlayStopping_ = false;       // guarded by overlayLock_
};

}  // namespace fsfilter
