#include "fanotify_queue.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/signalfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "fsfilter/file_filter_daemon.h"
#include "platform/change_time.h"
#include "platform/file_identity.h"

namespace fsfilter {
namespace {

platform::UniqueFd NewGroup(unsigned int flags) {
    return platform::UniqueFd(::fanotify_init(flags | FAN_CLOEXEC | FAN_NONBLOCK,
                                              O_RDONLY | O_LARGEFILE | O_CLOEXEC));
}

constexpr unsigned int kPermissionGroup = FAN_CLASS_CONTENT | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS;

}  // namespace

std::unique_ptr<FanotifyQueue> FanotifyQueue::Create(std::string* error, bool* unavailable) {
    *unavailable = false;
    // Without the lease breaks' signalfd no lease is taken, and only files root alone can
    // write are marked.
    BlockLeaseSignals();
    platform::UniqueFd leaseBreaks = LeaseBreakReader();
    std::unique_ptr<FanotifyQueue> queue(new FanotifyQueue(bool(leaseBreaks)));
    queue->leaseBreaks_ = std::move(leaseBreaks);
    queue->groups_[0] = NewGroup(kPermissionGroup);
    if (!queue->groups_[0]) {
        const int rc = errno;
        *unavailable = rc == ENOSYS || rc == EINVAL;
        *error = std::string("fanotify cannot be used: ") + std::strerror(rc);
        return nullptr;
    }
    // Nothing waits on a close: the kernel's bounded queue.
    queue->closes_ = NewGroup(FAN_CLASS_NOTIF);
    if (!queue->closes_) {
        *error = std::string("fanotify cannot be used: ") + std::strerror(errno);
        return nullptr;
    }
    queue->marks_.SetGroup(Group::Main, queue->groups_[0].Get());
    return queue;
}

FanotifyQueue::~FanotifyQueue() {
    if (!overlayReader_.joinable()) return;
    {
        std::lock_guard hold(overlayLock_);
        overlayStopping_ = true;
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t rc = ::write(overlayStop_.Get(), &one, sizeof one);
    overlayTaken_.notify_all();
    // The reader may be inside a read that waits for the main group's answer (the file
    // beneath an overlay file): closing the main group lets that open go.
    marks_.SetGroup(Group::Main, -1);
    groups_[0].Reset();
    overlayReader_.join();
    // What the reader read and nobody took: answered by the group's closing, closed here.
    auto* event = reinterpret_cast<const fanotify_event_metadata*>(overlayBatch_.data());
    ssize_t left = ssize_t(overlayBatch_.size());
    while (FAN_EVENT_OK(event, left)) {
        if (event->fd >= 0) ::close(event->fd);
        event = FAN_EVENT_NEXT(event, left);
    }
}

int FanotifyQueue::StartOverlays(std::string* error) {
    if (groups_[1]) return 0;
    platform::UniqueFd group = NewGroup(kPermissionGroup);
    if (!group) {
        const int rc = errno;
        if (error) *error = std::string("fanotify cannot be used for overlays: ") + std::strerror(rc);
        return rc;
    }
    groups_[1] = std::move(group);
    marks_.SetGroup(Group::Overlay, groups_[1].Get());
    overlayWake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    overlayStop_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    overlayReader_ = std::thread([this] { ReadOverlayGroup(); });
    return 0;
}

int FanotifyQueue::MarkFileSystem(Group group, int dirFd, const char* path, std::string* note) {
    // The overlay group takes its closes too.
    std::vector<std::pair<int, uint64_t>> marks;
    if (group == Group::Overlay) {
        marks = {{groups_[1].Get(), FAN_OPEN_PERM | FAN_CLOSE_WRITE}};
    } else {
        marks = {{groups_[0].Get(), FAN_OPEN_PERM}, {closes_.Get(), FAN_CLOSE_WRITE}};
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

// ---- Reading -------------------------------------------------------------------------------

EventSink FanotifyQueue::SinkOf(Group group, const Sink& sink) const {
    return [group, &sink](int fd, pid_t pid, bool open) { sink({group, fd, pid, open}); };
}

void FanotifyQueue::HandleBatch(const uint8_t* bytes, size_t size, Group group, const Sink& sink) {
    HandleEvents(groups_[size_t(group)].Get(), bytes, size, SinkOf(group, sink));
}

void FanotifyQueue::ReadOpens(const Sink& sink) {
    ReadEvents(groups_[0].Get(), std::numeric_limits<int>::max(), SinkOf(Group::Main, sink));
}

void FanotifyQueue::ReadCloses(const Sink& sink) {
    ReadEvents(closes_.Get(), kCloseBatches, SinkOf(Group::Main, sink));
}

// The overlay reader's thread: one batch at a time, handed to the loop.
void FanotifyQueue::ReadOverlayGroup() {
    std::vector<uint8_t> buffer(kEventBatch);
    for (;;) {
        pollfd fds[2] = {{groups_[1].Get(), POLLIN, 0}, {overlayStop_.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const ssize_t got = ::read(groups_[1].Get(), buffer.data(), buffer.size());
        if (got <= 0) continue;
        std::unique_lock hold(overlayLock_);
        overlayBatch_.assign(buffer.begin(), buffer.begin() + got);
        uint64_t one = 1;
        [[maybe_unused]] ssize_t rc = ::write(overlayWake_.Get(), &one, sizeof one);
        overlayTaken_.wait(hold, [&] { return overlayBatch_.empty() || overlayStopping_; });
        if (overlayStopping_) return;
    }
}

void FanotifyQueue::TakeOverlayEvents(const Sink& sink) {
    uint64_t count;
    [[maybe_unused]] ssize_t rc = ::read(overlayWake_.Get(), &count, sizeof count);
    std::vector<uint8_t> batch;
    {
        std::lock_guard hold(overlayLock_);
        batch.swap(overlayBatch_);
    }
    overlayTaken_.notify_all();
    if (!batch.empty()) HandleBatch(batch.data(), batch.size(), Group::Overlay, sink);
}

// ---- The kernel's side of the held opens ---------------------------------------------------

void FanotifyQueue::Answer(Group group, int fd, bool allow) { AnswerOpen(groups_[size_t(group)].Get(), fd, allow); }

std::optional<FileFacts> FanotifyQueue::Describe(int fd) { return DescribeFile(fd); }

std::optional<std::string> FanotifyQueue::NameOf(int fd) { return FileNameOf(fd); }

bool FanotifyQueue::NameReaches(int fd, const std::string& name) {
    return platform::NameReachesFile(fd, name);
}

std::optional<size_t> FanotifyQueue::DescriptorLimitOf(pid_t pid) {
    rlimit limit{};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) return std::nullopt;
    return size_t(limit.rlim_cur);
}

void FanotifyQueue::AllowNumbersBelow(Group group, size_t below) {
    // A number nobody holds an open under is refused (ENOENT): nothing else happens.
    for (size_t number = 0; number < below; ++number) Answer(group, int(number), true);
}

}  // namespace fsfilter
