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
// Groups that a scan client read are retired when the daemon takes them back (Renew):
// the client holds copies of the very groups, and may read on for a while, so fresh groups
// take their place, which the mount work marks anew (the kernel cannot copy marks).
//
// Threads: everything from the daemon's loop but MarkFileSystem, which the mount work calls
// from its own thread; the overlay reader runs beside it and is paused and resumed from the
// loop.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fsprotocol/group.h"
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
    int MarkFileSystem(fsprotocol::Group group, int dirFd, const char* path, std::string* note);

    int GroupFd(fsprotocol::Group group) const { return groups_[size_t(group)].Get(); }
    int ClosesFd() const { return closes_.Get(); }

    // The fail-safe reading, from the loop: every open the main group (or `group`, a retired
    // one) holds goes on at once; every close the closes' group holds (a bounded number of
    // batches) is dropped.
    void AllowOpens() { AllowOpens(GroupFd(fsprotocol::Group::Main)); }
    void AllowOpens(int group);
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

    // ---- Taking the opens back ----
    // Three fresh groups, unmarked, take the place of the current ones, which come back with
    // every mark flushed (file systems', mounts' and inodes'): no open of the machine reaches
    // them any more, but what they hold. Only while the overlays' reader is paused (the
    // groups were handed over). Nothing, and nothing changed, when fresh groups cannot be
    // made (the reason in *error).
    struct Groups {
        platform::UniqueFd opens, overlays, closes;
    };
    std::optional<Groups> Renew(std::string* error);
    // A retired overlays' group is read by the fail-safe rule on the overlays' thread until
    // `until`, then closed: making an overlay event's descriptor opens the file beneath,
    // which the main group sees, and the loop that answers that must not be the one waiting.
    void ReadRetiredOverlays(platform::UniqueFd group, std::chrono::steady_clock::time_point until);

    // The descriptors process `pid` may have at most (its limit): an event it reads has a
    // number below it. Nothing when it cannot be told.
    static std::optional<size_t> DescriptorLimitOf(pid_t pid);
    // The numbers of the descriptors the process `pid` has open now (/proc/PID/fd), the
    // process held by `pidfd` so that its pid is not another's by then. Nothing when the
    // list cannot be read: the process is gone, or /proc refuses.
    static std::optional<std::vector<int>> DescriptorsOf(int pidfd, pid_t pid);
    // Allows every open of `group` that someone read under one of `numbers` (or a number
    // below `below`) and did not answer: the kernel finds an open by its number alone,
    // whoever holds it; a number nothing waits under changes nothing. How many were let go.
    static size_t AllowNumbers(int group, const std::vector<int>& numbers);
    static size_t AllowNumbersBelow(int group, size_t below);
    // Gives back the leases that process `pid` (`pidfd`) holds under any of `descriptors`:
    // the take-back of a silent client, whose writers would otherwise wait for the kernel's
    // lease break. A lease belongs to the open file, so it is given back on a copy of the
    // descriptor (pidfd_getfd(2)). How many were given back.
    static size_t GiveLeasesBack(int pidfd, pid_t pid, const std::vector<int>& descriptors);
    // Every clean mark of the groups (the file systems' own marks stay).
    void FlushCleanMarks();

  private:
    using Clock = std::chrono::steady_clock;
    struct Retired {
        platform::UniqueFd group;
        Clock::time_point until;
    };
    FanotifyQueue() = default;
    void ReadOverlays();

    // Written by Renew alone, under both locks: the mount work marks through them
    // (groupsLock_), the overlays' reader reads its own (overlayLock_).
    std::array<platform::UniqueFd, 2> groups_;  // by Group
    platform::UniqueFd closes_;
    std::mutex groupsLock_;
    std::atomic<uint64_t> allowed_{0};
    // The overlays' reader and its pause.
    std::thread overlayReader_;
    platform::UniqueFd control_, paused_;
    mutable std::mutex overlayLock_;
    bool overlaysWanted_ = true, overlaysReading_ = true, stopping_ = false;  // under overlayLock_
    std::vector<Retired> retiredOverlays_;                                    // under overlayLock_
};

}  // namespace fsfilter
