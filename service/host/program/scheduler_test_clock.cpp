#include "scheduler_test_clock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "platform/unique_fd.h"

namespace Velnor::Host {

namespace {

using SystemClock = std::chrono::system_clock;

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

class FileSchedulerClock final : public Velnor::Scans::SchedulerClock {
  public:
    explicit FileSchedulerClock(std::string path) : path_(std::move(path)) {
        if (changes_ && ::inotify_add_watch(changes_.Get(), FolderOf(path_).c_str(),
                                            IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB) < 0)
            changes_.Reset();
    }

    SystemClock::time_point Now() override {
        // Read through the descriptor that was checked: root's own regular file, not a link.
        int64_t seconds = 0;
        const platform::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        if (fd && ::fstat(fd.Get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 &&
            (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
            char text[32] = {};
            if (::read(fd.Get(), text, sizeof text - 1) > 0) seconds = std::strtoll(text, nullptr, 10);
        }
        return SystemClock::time_point(std::chrono::seconds(seconds));
    }

    void WaitUntil(SystemClock::time_point when, const std::function<bool()>& stopping) override {
        while (!stopping() && Now() < when) {
            pollfd fds[2] = {{changes_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            Drain(changes_);
            Drain(wake_);
        }
    }

    void Wake() override {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t rc = ::write(wake_.Get(), &one, sizeof one);
    }

  private:
    static void Drain(const platform::UniqueFd& fd) {
        char buffer[4096];
        while (fd && ::read(fd.Get(), buffer, sizeof buffer) > 0) {
        }
    }

    const std::string path_;
    platform::UniqueFd changes_{::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)};
    platform::UniqueFd wake_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

}  // namespace

std::unique_ptr<Velnor::Scans::SchedulerClock> MakeFileSchedulerClock(const std::string& path) {
    return std::make_unique<FileSchedulerClock>(path);
}

}  // namespace Velnor::Host
