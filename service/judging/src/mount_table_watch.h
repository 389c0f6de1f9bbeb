// Tells of changes of this process's mount table as the kernel reports them (POLLPRI on
// /proc/self/mountinfo), on a thread of its own, so that what is read from the table can be
// kept until it changes instead of being checked at each use.
//
// One watch serves the whole process (Shared): every user of the table hears of the same
// changes, and one thread wakes for each.
//
// Threads: Changes and Watching from any thread; the destructor ends the watch's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/event.h"
#include "platform/unique_fd.h"

namespace Velnor::Protection {

class MountTableWatch {
  public:
    MountTableWatch();
    ~MountTableWatch();
    MountTableWatch(const MountTableWatch&) = delete;
    MountTableWatch& operator=(const MountTableWatch&) = delete;

    // The process's watch, made by its first user and ended when its last one lets it go.
    static std::shared_ptr<const MountTableWatch> Shared();

    // The changes told so far: what was read from the table after taking this count stands
    // while the count stays the same.
    uint64_t Changes() const { return changes_.load(std::memory_order_acquire); }
    // Whether every change is told: false where the table could not be opened or the watch
    // ended.
    bool Watching() const { return watching_.load(std::memory_order_acquire); }

  private:
    void Watch();

    std::atomic<uint64_t> changes_{0};
    std::atomic<bool> watching_{false};
    platform::UniqueFd mountInfo_;
    platform::Event stop_;
    std::thread watcher_;  // last: started once the rest is made
};

}  // namespace Velnor::Protection
