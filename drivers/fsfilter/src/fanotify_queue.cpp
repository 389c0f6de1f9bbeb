#include "fanotify_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>

#include "fsprotocol/group_events.h"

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

// The three groups: the opens', the overlays' and (nothing waits on a close: the kernel's
// bounded queue) the closes'. Nothing, errno set, when one cannot be made.
std::optional<FanotifyQueue::Groups> NewGroups() {
    FanotifyQueue::Groups groups{NewGroup(kPermissionGroup), NewGroup(kPermissionGroup), NewGroup(FAN_CLASS_NOTIF)};
    if (!groups.opens || !groups.overlays || !groups.closes) return std::nullopt;
    return groups;
}

// Every mark of the group, of each kind.
void FlushEveryMark(int group) {
    for (unsigned int kind : {unsigned(FAN_MARK_FILESYSTEM), unsigned(FAN_MARK_MOUNT), 0u})
        ::fanotify_mark(group, FAN_MARK_FLUSH | kind, 0, AT_FDCWD, nullptr);
}

// A small file of /proc whole (empty when it cannot be read).
std::string ReadProcFile(const char* path) {
    platform::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd) return text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, size_t(got));
    }
    return text;
}

// Whether the process `pidfd` holds has ended.
bool Ended(int pidfd) {
    pollfd ended{pidfd, POLLIN, 0};
    return ::poll(&ended, 1, 0) > 0;
}

}  // namespace

std::unique_ptr<FanotifyQueue> FanotifyQueue::Create(std::string* error, bool* unavailable) {
    *unavailable = false;
    std::unique_ptr<FanotifyQueue> queue(new FanotifyQueue());
    std::optional<Groups> groups = NewGroups();
    if (!groups) {
        const int rc = errno;
        *unavailable = rc == ENOSYS || rc == EINVAL;
        *error = std::string("fanotify cannot be used: ") + std::strerror(rc);
        return nullptr;
    }
    queue->groups_[size_t(fsprotocol::Group::Main)] = std::move(groups->opens);
    queue->groups_[size_t(fsprotocol::Group::Overlay)] = std::move(groups->overlays);
    queue->closes_ = std::move(groups->closes);
    queue->control_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    queue->paused_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!queue->control_ || !queue->paused_) {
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
    groups_[size_t(fsprotocol::Group::Main)].Reset();
    overlayReader_.join();
}

int FanotifyQueue::MarkFileSystem(fsprotocol::Group group, int dirFd, const char* path,
                                  std::string* note) {
    // The groups stay the ones marked until the marks are set: a renewal waits for them.
    std::lock_guard hold(groupsLock_);
    std::vector<std::pair<int, uint64_t>> marks;
    if (group == fsprotocol::Group::Overlay) {
        marks = {{GroupFd(fsprotocol::Group::Overlay), FAN_OPEN_PERM}};
    } else {
        marks = {{GroupFd(fsprotocol::Group::Main), FAN_OPEN_PERM},
                 {closes_.Get(), FAN_CLOSE_WRITE}};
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

void FanotifyQueue::AllowOpens(int group) {
    fsprotocol::ReadEvents(group, std::numeric_limits<int>::max(), [&](int fd, pid_t, bool open) {
        if (open) {
            fsprotocol::AnswerOpen(group, fd, true);
            allowed_.fetch_add(1, std::memory_order_relaxed);
        }
        ::close(fd);
    });
}

void FanotifyQueue::DropCloses() {
    fsprotocol::ReadEvents(closes_.Get(), fsprotocol::kCloseBatches,
                           [](int fd, pid_t, bool) { ::close(fd); });
}

uint64_t FanotifyQueue::TakeAllowedCount() { return allowed_.exchange(0, std::memory_order_relaxed); }

void FanotifyQueue::ReadOverlays() {
    std::vector<pollfd> fds;
    for (;;) {
        // The control, the group while it is this thread's, and the retired groups.
        fds.assign(2, pollfd{-1, POLLIN, 0});
        fds[0].fd = control_.Get();
        int timeout = -1;
        {
            std::lock_guard hold(overlayLock_);
            if (stopping_) return;
            const bool reading = overlaysWanted_;
            // Between two reads nothing of the group is held here: the pause is told now.
            if (!reading && overlaysReading_) {
                overlaysReading_ = false;
                Signal(paused_);
            }
            if (reading) overlaysReading_ = true;
            if (reading) fds[1].fd = groups_[size_t(fsprotocol::Group::Overlay)].Get();
            // This thread alone reads the retired groups, and closes them when their time is up.
            const Clock::time_point now = Clock::now();
            std::erase_if(retiredOverlays_, [&](const Retired& retired) { return retired.until <= now; });
            for (const Retired& retired : retiredOverlays_) {
                fds.push_back({retired.group.Get(), POLLIN, 0});
                const auto ms = std::chrono::ceil<std::chrono::milliseconds>(retired.until - now).count();
                timeout = timeout < 0 ? int(ms) : std::min(timeout, int(ms));
            }
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            Consume(control_);
            continue;
        }
        for (const pollfd& ready : std::span(fds).subspan(1)) {
            if (!(ready.revents & POLLIN)) continue;
            fsprotocol::ReadEvents(ready.fd, 1, [&](int fd, pid_t, bool open) {
                if (open) {
                    fsprotocol::AnswerOpen(ready.fd, fd, true);
                    allowed_.fetch_add(1, std::memory_order_relaxed);
                }
                ::close(fd);
            });
        }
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

std::optional<std::vector<int>> FanotifyQueue::DescriptorsOf(int pidfd, pid_t pid) {
    if (pidfd < 0 || Ended(pidfd)) return std::nullopt;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", int(pid));
    DIR* folder = ::opendir(path);
    if (folder == nullptr) return std::nullopt;
    std::vector<int> numbers;
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && number >= 0 && number <= std::numeric_limits<int>::max())
            numbers.push_back(int(number));
    }
    ::closedir(folder);
    // Listed while it ran: the pid was still its own.
    if (Ended(pidfd)) return std::nullopt;
    return numbers;
}

size_t FanotifyQueue::AllowNumbers(int group, const std::vector<int>& numbers) {
    // A number nobody holds an open under is refused (ENOENT): nothing else happens.
    size_t let = 0;
    for (int number : numbers) {
        const fanotify_response answer{number, FAN_ALLOW};
        if (::write(group, &answer, sizeof answer) == ssize_t(sizeof answer)) ++let;
    }
    return let;
}

size_t FanotifyQueue::AllowNumbersBelow(int group, size_t below) {
    size_t let = 0;
    for (size_t number = 0; number < below && number <= size_t(std::numeric_limits<int32_t>::max()); ++number) {
        const fanotify_response answer{int32_t(number), FAN_ALLOW};
        if (::write(group, &answer, sizeof answer) == ssize_t(sizeof answer)) ++let;
    }
    return let;
}

size_t FanotifyQueue::GiveLeasesBack(int pidfd, pid_t pid, const std::vector<int>& descriptors) {
    size_t given = 0;
    for (int number : descriptors) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/fdinfo/%d", int(pid), number);
        // Each lock held through the open file is a line: "lock:\t1: LEASE  ACTIVE    READ ...".
        const std::string info = ReadProcFile(path);
        bool leased = false;
        for (size_t at = info.find("lock:"); at != std::string::npos && !leased; at = info.find("lock:", at + 1)) {
            const size_t end = info.find('\n', at);
            leased = info.substr(at, end == std::string::npos ? std::string::npos : end - at).find(" LEASE ") !=
                     std::string::npos;
        }
        if (!leased) continue;
        const platform::UniqueFd copy(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, number, 0)));
        if (copy && ::fcntl(copy.Get(), F_SETLEASE, F_UNLCK) == 0) ++given;
    }
    return given;
}

std::optional<FanotifyQueue::Groups> FanotifyQueue::Renew(std::string* error) {
    std::optional<Groups> fresh = NewGroups();
    if (!fresh) {
        *error = std::strerror(errno);
        return std::nullopt;
    }
    {
        std::scoped_lock hold(groupsLock_, overlayLock_);
        std::swap(groups_[size_t(fsprotocol::Group::Main)], fresh->opens);
        std::swap(groups_[size_t(fsprotocol::Group::Overlay)], fresh->overlays);
        std::swap(closes_, fresh->closes);
    }
    // No mark can be added to them any more: the mount work marks the fresh ones.
    for (int group : {fresh->opens.Get(), fresh->overlays.Get(), fresh->closes.Get()}) FlushEveryMark(group);
    return fresh;
}

void FanotifyQueue::ReadRetiredOverlays(platform::UniqueFd group, std::chrono::steady_clock::time_point until) {
    {
        std::lock_guard hold(overlayLock_);
        retiredOverlays_.push_back({std::move(group), until});
    }
    Signal(control_);
}

void FanotifyQueue::FlushCleanMarks() {
    // The inode marks only: the marks of the watched file systems stay.
    for (fsprotocol::Group group : {fsprotocol::Group::Main, fsprotocol::Group::Overlay})
        ::fanotify_mark(GroupFd(group), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
}

}  // namespace fsfilter
