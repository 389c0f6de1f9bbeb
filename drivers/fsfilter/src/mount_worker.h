// The mount work of the file filter on a thread of its own: the mount watch
// (mount_watch.h) over the running kernel (proc_mounts.h), waiting for what the kernel
// tells and for the times its shares give, so that an open of the machine never waits
// behind a mount being described, walked to or marked. The marks go to the fanotify groups
// directly (the kernel serialises them with the loop's own).
//
// Threads: the constructor, Start and the destructor from the daemon's thread; the rest
// runs on the worker's thread, which takes no signal.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fanotify_queue.h"
#include "mount_watch.h"
#include "platform/unique_fd.h"
#include "proc_mounts.h"

namespace fsfilter {

class MountWorker {
  public:
    // `logOnce` is called from the worker's thread too.
    MountWorker(FanotifyQueue& queue, std::vector<std::string> folders, bool named,
                std::function<void(const std::string&)> logOnce, MountWorkShares shares = {});
    ~MountWorker();  // stops the thread

    bool Active() const { return watch_.Active(); }
    // Marks the daemon's own namespace on the calling thread, then starts the thread for
    // the rest. 0 or an errno value as MountWatch::Start.
    int Start(std::string* error);
    // The queue's groups were made anew: the thread marks every watched file system again
    // (MountWatch::MarkAgain). From any thread.
    void MarkAgain();

  private:
    void Run();

    FanotifyQueue& queue_;
    ProcMounts system_;
    MountWatch watch_;
    platform::UniqueFd stop_, again_, poller_;
    std::thread thread_;
};

}  // namespace fsfilter
