#include "platform/nearest_folder_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

NearestFolderWatch::NearestFolderWatch(std::string folder, uint32_t events)
    : folder_(std::move(folder)), events_(events), inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {}

std::string NearestFolderWatch::Nearest() const {
    std::string folder = folder_;
    for (;;) {
        struct stat info {};
        if (::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return folder;
        const size_t slash = folder.rfind('/');
        if (slash == std::string::npos || slash == 0) return "/";
        folder.resize(slash);
    }
}

bool NearestFolderWatch::Rewatch() {
    if (!inotify_ || folder_.empty()) return false;
    for (std::string nearest = Nearest(); watch_ < 0 || nearest != watched_; nearest = Nearest()) {
        if (watch_ >= 0) ::inotify_rm_watch(inotify_.Get(), watch_);
        watch_ = ::inotify_add_watch(inotify_.Get(), nearest.c_str(), events_);
        watched_ = nearest;
        // A folder removed meanwhile: the nearest one is higher up.
        if (watch_ < 0 && errno != ENOENT && errno != ENOTDIR) return false;
    }
    return true;
}

bool NearestFolderWatch::Changed() {
    alignas(inotify_event) char buffer[4096];
    bool changed = false;
    for (;;) {
        const ssize_t got = ::read(inotify_.Get(), buffer, sizeof buffer);
        if (got <= 0) return changed;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            // A folder watched before (its removal is told too) has nothing to say.
            if (event->wd != watch_) continue;
            if (event->mask & IN_IGNORED) watch_ = -1;
            changed = true;
        }
    }
}

}  // namespace platform
