#include "velnor/volumes/mount_table_watch.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <mutex>

namespace Velnor::Volumes {

MountTableWatch::MountTableWatch()
    : mountInfo_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)),
      stop_(platform::ResetMode::kManual) {
    if (!mountInfo_) return;
    watching_.store(true, std::memory_order_release);
    watcher_ = std::thread([this] { Watch(); });
}

MountTableWatch::~MountTableWatch() {
    stop_.Set();
    if (watcher_.joinable()) watcher_.join();
}

uint64_t MountTableWatch::Listen(std::function<void()> changed) const {
    std::lock_guard hold(listenersLock_);
    listeners_.emplace(++lastListener_, std::move(changed));
    return lastListener_;
}

void MountTableWatch::Unlisten(uint64_t listener) const {
    std::lock_guard hold(listenersLock_);
    listeners_.erase(listener);
}

void MountTableWatch::Watch() {
    for (;;) {
        struct pollfd fds[2] = {{mountInfo_.Get(), POLLPRI, 0}, {stop_.Descriptor(), POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & POLLIN)) break;
        if (fds[0].revents & (POLLPRI | POLLERR)) {
            changes_.fetch_add(1, std::memory_order_acq_rel);
            std::lock_guard hold(listenersLock_);
            for (const auto& [number, changed] : listeners_) changed();
        }
    }
    // Nobody tells of changes any more.
    watching_.store(false, std::memory_order_release);
}

}  // namespace Velnor::Volumes
