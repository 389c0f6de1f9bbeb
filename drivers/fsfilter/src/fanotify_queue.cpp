#include "fanotify_queue.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "group_marks.h"

namespace fsfilter {
namespace {

platform::UniqueFd NewGroup(unsigned int flags) {
    return platform::UniqueFd(::fanotify_init(flags | FAN_CLOEXEC | FAN_NONBLOCK,
                                              O_RDONLY | O_LARGEFILE | O_CLOEXEC));
}

constexpr unsigned int kPermissionGroup = FAN_CLASS_CONTENT | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS;

void Signal(const platform::UniqueFd& event) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t rc = ::write(event.Get(), &one, sizeof one);
}

void Consume(const platform::UniqueFd& event) {
    uint64_t count;
    [[maybe_unused]] ssize_t rc = ::read(event.Get(), &count, sizeof count);
}

}  // namespace

std::unique_ptr<FanotifyQueue> FanotifyQueue::Create(std::string* error, bool* unavailable) {
    *unavailable = false;
    std::unique_ptr<FanotifyQueue> queue(new FanotifyQueue());
    for (Group group : {Group::Main, Group::Overlay}) {
        queue->groups_[size_t(group)] = NewGroup(kPermissionGroup);
        if (!queue->groups_[size_t(group)]) {
            const int rc = errno;
            *unavailable = rc == ENOSYS || rc == EINVAL;
            *error = std::string("fanotify cannot be used: ") + std::strerror(rc);
            return nullptr;
        }
    }
    // Nothing waits on a close: the kernel's bounded queue.
    queue->closes_ = NewGroup(FAN_CLASS_NOTIF);
    queue->control_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    queue->paused_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!queue->closes_ || !queue->control_ || !queue->paused_) {
        *error = std::string("fanotify cannot be used: ") + std::strerror(errno);
        return nullptr;
    }
    queue->overlayReader_ = std::thread([q = queue.get()] { q->ReadOverlays(); });
    return queue;
}

FanotifyQueue::~FanotifyQueue() {
    if (!overlayReader_.joinable()) return;
    {
        std::lock_guard hold(overlayLock_);
        stopping_ = true;
    }
    Signal(control_);
    // The reader may be inside a read that waits for the main group's answer (the file
    // beneath an overlay file): closing the main group lets that open go.
    groups_[size_t(Group::Main)].Reset();
    overlayReader_.join();
}

int FanotifyQueue::MarkFileSystem(Group group, int dirFd, const char* path, std::string* note) {
    std::vector<std::pair<int, uint64_t>> marks;
    if (group == Group::Overlay) {
        marks = {{GroupFd(Group::Overlay), FAN_OPEN_PERM}};
    } else {
        marks = {{GroupFd(Group::Main), FAN_OPEN_PERM}, {closes_.Get(), FAN_CLOSE_WRITE}};
    }
    for (const auto& [fd, events] : marks) {
        if (::fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, events, dirFd, path) == 0) continue;
        const int rc = errno;
        if (rc != EINVAL && rc != ENODEV && rc != EXDEV && rc != EOPNOTSUPP && rc != EPERM) return rc;
        if (::fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_MOUNT, events, dirFd, path) != 0) return errno;
        if (note) *note = std::string("cannot be watched whole (") + std::strerror(rc) + ")";
    }
    return 0;
}

// ---- The fail-safe reading -------------------------------------------------------------------

void FanotifyQueue::AllowOpens() {
    const int group = GroupFd(Group::Main);
    ReadEvents(group, std::numeric_limits<int>::max(), [&](int fd, pid_t, bool open) {
        if (open) {
            AnswerOpen(group, fd, true);
            allowed_.fetch_add(1, std::memory_order_relaxed);
        }
        ::close(fd);
    });
}

void FanotifyQueue::DropCloses() {
    ReadEvents(closes_.Get(), kCloseBatches, [](int fd, pid_t, bool) { ::close(fd); });
}

uint64_t FanotifyQueue::TakeAllowedCount() { return allowed_.exchange(0, std::memory_order_relaxed); }

void FanotifyQueue::ReadOverlays() {
    const int group = GroupFd(Group::Overlay);
    for (;;) {
        bool reading = false;
        {
            std::lock_guard hold(overlayLock_);
            if (stopping_) return;
            reading = overlaysWanted_;
            // Between two reads nothing of the group is held here: the pause is told now.
            if (!reading && overlaysReading_) {
                overlaysReading_ = false;
                Signal(paused_);
            }
            if (reading) overlaysReading_ = true;
        }
        pollfd fds[2] = {{control_.Get(), POLLIN, 0}, {reading ? group : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            Consume(control_);
            continue;
        }
        if (!(fds[1].revents & POLLIN)) continue;
        ReadEvents(group, 1, [&](int fd, pid_t, bool open) {
            if (open) {
                AnswerOpen(group, fd, true);
                allowed_.fetch_add(1, std::memory_order_relaxed);
            }
            ::close(fd);
        });
    }
}

void FanotifyQueue::PauseOverlays() {
    {
        std::lock_guard hold(overlayLock_);
        overlaysWanted_ = false;
    }
    Signal(control_);
}

void FanotifyQueue::ResumeOverlays() {
    {
        std::lock_guard hold(overlayLock_);
        overlaysWanted_ = true;
    }
    Consume(paused_);
    Signal(control_);
}

bool FanotifyQueue::OverlaysPaused() const {
    std::lock_guard hold(overlayLock_);
    return !overlaysWanted_ && !overlaysReading_;
}

// ---- Taking the opens back ---------------------------------------------------------------------

std::optional<size_t> FanotifyQueue::DescriptorLimitOf(pid_t pid) {
    rlimit limit{};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) return std::nullopt;
    return size_t(limit.rlim_cur);
}

size_t FanotifyQueue::AllowNumbersBelow(Group group, size_t below) {
    // A number nobody holds an open under is refused (ENOENT): nothing else happens.
    const int fd = GroupFd(group);
    size_t let = 0;
    for (size_t number = 0; number < below; ++number) {
        const fanotify_response answer{int32_t(number), FAN_ALLOW};
        if (::write(fd, &answer, sizeof answer) == ssize_t(sizeof answer)) ++let;
    }
    return let;
}

void FanotifyQueue::FlushCleanMarks() {
    // The inode marks only: the marks of the watched file systems stay.
    for (Group group : {Group::Main, Group::Overlay})
        ::fanotify_mark(GroupFd(group), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
}

}  // namespace fsfilter
