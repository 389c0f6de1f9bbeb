// Tells of changes of this process's mount table as the kernel reports them (POLLPRI on
// /proc/self/mountinfo), on a thread of its own, so that what is read from the table can be
// kept until it changes instead of being checked at each use, and whoever acts on a change
// hears of it at once.
//
// One watch serves the whole process: its owner makes it and lends it to every user of the
// table (the scan cache's volumes, the named mounts, the removable drives), so that all hear
// of the same changes and one thread wakes for each. It ends when the last of them lets it
// go.
//
// Threads: every member from any thread; the listeners are called on the watch's thread, one
// at a time; the destructor ends the watch's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/event.h"
#include "platform/unique_fd.h"

namespace Velnor::Volumes {

class MountTableWatch {
  public:
    // Opens the table and starts the watch's thread (Watching tells whether it could).
    MountTableWatch();
    ~MountTableWatch();
    MountTableWatch(const MountTableWatch&) = delete;
    MountTableWatch& operator=(const MountTableWatch&) = delete;

    // The changes told so far: what was read from the table after taking this count stands
    // while the count stays the same.
    uint64_t Changes() const { return changes_.load(std::memory_order_acquire); }
    // Whether every change is told: false where the table could not be opened or the watch
    // ended.
    bool Watching() const { return watching_.load(std::memory_order_acquire); }

    // Calls `changed` after each change from now on, until Unlisten with the number given
    // back; `changed` must be quick (wake a thread of the listener's, say) and must not call
    // back into the watch.
    uint64_t Listen(std::function<void()> changed) const;
    // The listener is called no more; a call under way has ended when this returns.
    void Unlisten(uint64_t listener) const;

  private:
    void Watch();

    std::atomic<uint64_t> changes_{0};
    mutable std::mutex listenersLock_;  // held while the listeners are called
    mutable std::map<uint64_t, std::function<void()>> listeners_;
    mutable uint64_t lastListener_ = 0;
    std::atomic<bool> watching_{false};
    platform::UniqueFd mountInfo_;
    platform::Event stop_;
    std::thread watcher_;  // last: started once the rest is made
};

}  // namespace Velnor::Volumes
