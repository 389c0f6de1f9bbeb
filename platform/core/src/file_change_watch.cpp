#include "platform/file_change_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/unique_fd.h"

namespace platform {

struct FileChangeWatch::State {
    std::vector<std::string> names;
    Changed changed;
    UniqueFd events;
    UniqueFd stop;
    std::atomic<bool> watching{false};
    std::thread thread;

    bool Named(const inotify_event& event) const {
        return event.len > 0 &&
               std::find(names.begin(), names.end(), std::string(event.name)) != names.end();
    }

    // One batch of events: whether one of them tells a change, and whether the folder
    // went away.
    void Read(bool& change, bool& gone) const {
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            const ssize_t got = ::read(events.Get(), buffer, sizeof buffer);
            if (got <= 0) return;
            for (ssize_t at = 0; at < got;) {
                const auto& event = *reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
                if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT))
                    gone = true;
                if ((event.mask & IN_Q_OVERFLOW) || Named(event)) change = true;
            }
        }
    }

    void Run() {
        pollfd fds[2] = {{events.Get(), POLLIN, 0}, {stop.Get(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents != 0) return;
            bool change = false, gone = false;
            Read(change, gone);
            if (gone) break;
            if (change) changed();
        }
        // Nothing more can be told: a kept value is no longer kept.
        watching = false;
        changed();
    }
};

FileChangeWatch::FileChangeWatch(const std::string& folder, std::vector<std::string> names,
                                 Changed changed)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.names = std::move(names);
    s.changed = std::move(changed);
    s.events.Reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    s.stop.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s.events || !s.stop) return;
    constexpr uint32_t kMask = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                               IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                               IN_ONLYDIR;
    if (::inotify_add_watch(s.events.Get(), folder.c_str(), kMask) < 0) return;
    s.watching = true;
    s.thread = std::thread([&s] { s.Run(); });
}

FileChangeWatch::~FileChangeWatch() {
    State& s = *state_;
    if (!s.thread.joinable()) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(s.stop.Get(), &one, sizeof one);
    s.thread.join();
}

bool FileChangeWatch::Watching() const { return state_->watching.load(); }

}  // namespace platform
