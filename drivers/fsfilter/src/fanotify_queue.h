// The daemon's fanotify groups: the opens of every watched file system but the overlays
// (FAN_OPEN_PERM, filesystem marks), the closes of written files (FAN_CLOSE_WRITE, a
// notification group read in batches), and the overlays' opens. All three exist from the
// start, so that they can be handed to the scan client together (command 4).
//
// While no scan client reads them the daemon answers them by the fail-safe rule alone:
// every open goes on at once and every close is dropped (the opens are counted, for the
// log). The overlays' group is read on a thread of its own: making the descriptor of an
// overlay file's event opens the file beneath, which the main group then sees from the
// daemon itself, and the loop that reads the main group must be free to answer it.
//
// Threads: everything from the daemon's loop; the overlay reader runs beside it and is
// paused and resumed from the loop.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fsfilter/group.h"
#include "platform/unique_fd.h"

namespace fsfilter {

class FanotifyQueue {
  public:
    // The three groups and the overlays' reader (reading); null with the reason on failure,
    // *unavailable set when the kernel has no fanotify permission events.
    static std::unique_ptr<FanotifyQueue> Create(std::string* error, bool* unavailable);
    ~FanotifyQueue();
    FanotifyQueue(const FanotifyQueue&) = delete;
    FanotifyQueue& operator=(const FanotifyQueue&) = delete;

    // Watches the file system of what `path` names relative to `dirFd` (null: dirFd
    // itself, an O_PATH descriptor): its opens in `group`, and for the main group its
    // closes of written files. Where the kernel refuses a filesystem mark the mount is
    // watched instead and *note says so (only opens through that mount are then seen). 0
    // or an errno value (EINVAL for a permission event: the kernel was built without them).
    int MarkFileSystem(Group group, int dirFd, const char* path, std::string* note);

    int GroupFd(Group group) const { return groups_[size_t(group)].Get(); }
    int ClosesFd() const { return closes_.Get(); }

    // The fail-safe reading, from the loop: every open the main group holds goes on at once;
    // every close the closes' group holds (a bounded number of batches) is dropped.
    void AllowOpens();
    void DropCloses();
    // The overlays' reader answers the same way while it reads; Pause stops it (once
    // Paused, it holds no open unanswered), Resume starts it again. PausedFd is readable
    // when it paused.
    void PauseOverlays();
    void ResumeOverlays();
    bool OverlaysPaused() const;
    int PausedFd() const { return paused_.Get(); }
    // Opens let go by the fail-safe rule since the last call (both readers).
    uint64_t TakeAllowedCount();

    // The descriptors process `pid` may have at most (its limit): an event it reads has a
    // number below it. Nothing when it cannot be told.
    static std::optional<size_t> DescriptorLimitOf(pid_t pid);
    // Allows every open of `group` that someone read under a number below `below` and did
    // not answer: the kernel finds an open by its number alone, whoever holds it. How many
    // were let go so.
    size_t AllowNumbersBelow(Group group, size_t below);
    // Every clean mark of the groups (the file systems' own marks stay).
    void FlushCleanMarks();

  private:
    FanotifyQueue() = default;
    void ReadOverlays();

    std::array<platform::UniqueFd, 2> groups_;  // by Group
    platform::UniqueFd closes_;
    std::atomic<uint64_t> allowed_{0};
    // The overlays' reader and its pause.
    std::thread overlayReader_;
    platform::UniqueFd control_, paused_;
    mutable std::mutex overlayLock_;
    bool overlaysWanted_ = true, overlaysReading_ = true, stopping_ = false;  // under overlayLock_
};

}  // namespace fsfilter
