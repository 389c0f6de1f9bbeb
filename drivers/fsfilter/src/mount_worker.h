// The mount work of the file filter on a thread of its own: the mount watch
// (mount_watch.h) over the running kernel (proc_mounts.h), waiting for what the kernel
// tells and for the times its shares give, so that an open of the machine never waits
// behind a mount being described, walked to or marked. The marks go to the fanotify groups
// directly (the kernel serialises them with the loop's own).
//
// One thing only the daemon's loop may do: start the overlays' group (it owns the queue's
// state). The worker asks it through CallFd() and waits for the answer, or for its own
// stop.
//
// Threads: the constructor, Start and the destructor from the daemon's thread; CallFd and
// ServeCall from the loop; the rest runs on the worker's thread, which takes no signal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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
    ~MountWorker();  // stops the thread: a call it waits for is given up

    bool Active() const { return watch_.Active(); }
    // Marks the daemon's own namespace on the calling thread (overlays' group started
    // here), then starts the thread for the rest. 0 or an errno value as MountWatch::Start.
    int Start(std::string* error);

    // The loop's side: readable when the worker asks for the overlays' group; ServeCall
    // runs `startOverlays` for it (0 or an errno value) and hands the answer over.
    int CallFd() const { return call_.Get(); }
    void ServeCall(const std::function<int()>& startOverlays);

  private:
    int AskLoop();
    void Run();

    FanotifyQueue& queue_;
    ProcMounts system_;
    MountWatch watch_;
    platform::UniqueFd stop_, call_, poller_;
    std::thread thread_;
    std::atomic<bool> threaded_{false};  // the thread runs (set before it starts)
    std::mutex lock_;
    std::condition_variable answered_;
    bool asked_ = false, answer_ = false, stopping_ = false;  // guarded by lock_
    int result_ = 0;                                         // guarded by lock_
};

}  // namespace fsfilter
