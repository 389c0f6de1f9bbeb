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
#include <cstdio>
#include <cstring>

#include "fsfilter/file_filter_daemon.h"
#include "platform/change_time.h"
#include "platform/file_identity.h"

namespace fsfilter {
namespace {

// Batches of closes read in one turn.
constexpr int kCloseBatches = 16;

platform::UniqueFd NewGroup(unsigned int flags) {
    return platform::UniqueFd(::fanotify_init(flags | FAN_CLOEXEC | FAN_NONBLOCK,
                                              O_RDONLY | O_LARGEFILE | O_CLOEXEC));
}

constexpr unsigned int kPermissionGroup = FAN_CLASS_CONTENT | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS;

// A lease's break is told by this signal, naming the lease's descriptor; when the queue of
// real-time signals is full the kernel sends SIGIO instead, naming nothing.
int LeaseSignal() { return SIGRTMIN + 4; }

sigset_t LeaseSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, LeaseSignal());
    sigaddset(&signals, SIGIO);
    return signals;
}

// A read lease on the open file `fd` (read-only), its break told by the lease signal.
bool TakeLease(int fd) {
    return ::fcntl(fd, F_SETSIG, LeaseSignal()) == 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
}

// The lease is still the one this process took: nobody broke it (a break pending reads as
// F_UNLCK), and nobody else who has the same open file took it over or gave it back.
bool LeaseIntact(int fd) {
    return ::fcntl(fd, F_GETLEASE) == F_RDLCK && ::fcntl(fd, F_GETOWN) == ::getpid();
}

}  // namespace

void BlockLeaseSignals() {
    const sigset_t signals = LeaseSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

std::unique_ptr<FanotifyQueue> FanotifyQueue::Create(std::string* error, bool* unavailable) {
    *unavailable = false;
    std::unique_ptr<FanotifyQueue> queue(new FanotifyQueue());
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
    // Without its signalfd no lease is taken, and only files root alone can write are
    // marked.
    BlockLeaseSignals();
    const sigset_t signals = LeaseSignals();
    queue->leaseBreaks_.Reset(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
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

void FanotifyQueue::HandleBatch(const uint8_t* bytes, size_t size, Group group, const Sink& sink) {
    auto* event = reinterpret_cast<const fanotify_event_metadata*>(bytes);
    ssize_t left = ssize_t(size);
    while (FAN_EVENT_OK(event, left)) {
        if (event->vers == FANOTIFY_METADATA_VERSION) {
            sink({group, event->fd, pid_t(event->pid), (event->mask & FAN_OPEN_PERM) != 0});
        } else if (event->fd >= 0) {
            if (event->mask & FAN_OPEN_PERM) Answer(group, event->fd, true);
            ::close(event->fd);
        }
        event = FAN_EVENT_NEXT(event, left);
    }
}

void FanotifyQueue::ReadOpens(const Sink& sink) {
    alignas(fanotify_event_metadata) uint8_t buffer[kEventBatch];
    for (;;) {
        const ssize_t got = ::read(groups_[0].Get(), buffer, sizeof buffer);
        if (got <= 0) return;
        HandleBatch(buffer, size_t(got), Group::Main, sink);
        // Room left for another event: the queue was empty (poll tells of new ones).
        if (size_t(got) + FAN_EVENT_METADATA_LEN + 64 < sizeof buffer) return;
    }
}

void FanotifyQueue::ReadCloses(const Sink& sink) {
    alignas(fanotify_event_metadata) uint8_t buffer[kEventBatch];
    for (int batch = 0; batch < kCloseBatches; ++batch) {
        const ssize_t got = ::read(closes_.Get(), buffer, sizeof buffer);
        if (got <= 0) return;
        HandleBatch(buffer, size_t(got), Group::Main, sink);
        if (size_t(got) + FAN_EVENT_METADATA_LEN + 64 < sizeof buffer) return;
    }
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

void FanotifyQueue::Answer(Group group, int fd, bool allow) {
    const fanotify_response answer{fd, allow ? uint32_t(FAN_ALLOW) : uint32_t(FAN_DENY)};
    while (::write(groups_[size_t(group)].Get(), &answer, sizeof answer) < 0 && errno == EINTR) {
    }
}

std::optional<FileFacts> FanotifyQueue::Describe(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    FileFacts facts;
    facts.regular = S_ISREG(st.st_mode);
    facts.key = {st.st_dev, st.st_ino};
    facts.owner = st.st_uid;
    facts.mode = st.st_mode;
    facts.stamp = {st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                   uint64_t(st.st_size)};
    facts.settled = platform::ChangeTimeSettled(st.st_ctim, now);
    return facts;
}

std::optional<std::string> FanotifyQueue::NameOf(int fd) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // The kernel gives a name of at most a page.
    char name[4096];
    const ssize_t length = ::readlink(link, name, sizeof name);
    if (length <= 0 || size_t(length) >= sizeof name) return std::nullopt;
    return std::string(name, size_t(length));
}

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

// ---- The clean marks' kernel ---------------------------------------------------------------

platform::Writers FanotifyQueue::WritersOf(int fd) {
    // The probe's lease may be broken while it lives: told by the lease signal, it names no
    // lease held (SIGIO would drop them all).
    ::fcntl(fd, F_SETSIG, LeaseSignal());
    return platform::WritersOf(fd);
}

bool FanotifyQueue::MarkClean(Group group, int fd, bool untilUnmarked) {
    // Without FAN_MARK_IGNORED_SURV_MODIFY the kernel drops the mark when the file is
    // written.
    const unsigned int flags = FAN_MARK_ADD | FAN_MARK_IGNORED_MASK |
                               (untilUnmarked ? FAN_MARK_IGNORED_SURV_MODIFY : 0u);
    return ::fanotify_mark(groups_[size_t(group)].Get(), flags, FAN_OPEN_PERM, fd, nullptr) == 0;
}

platform::UniqueFd FanotifyQueue::MarkLeased(Group group, int fd) {
    // The daemon's own descriptor is a new open of the file, which its group must not hear
    // of (that open would wait for the very thread that makes it): the mark, set first and
    // kept through writes, hides it. An overlay's file would open the file beneath it too,
    // which the main group hears of: only the main group's files are leased.
    if (group != Group::Main || !leaseBreaks_) return {};
    // The event's own open file (the scan client may have a copy) holds a lease meanwhile: a
    // writer whose open the mark hid before the daemon's own lease held breaks it.
    platform::UniqueFd guard(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!guard || !TakeLease(guard.Get())) return {};
    platform::UniqueFd lease;
    if (MarkClean(group, fd, true)) {
        char path[32];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        // Not waiting for someone else's write lease to go.
        lease.Reset(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        const bool held = lease && TakeLease(lease.Get());
        if (!held || !LeaseIntact(guard.Get())) {
            UnmarkClean(group, fd);
            if (held) EndLease(std::move(lease));
            lease.Reset();
        }
    }
    EndLease(std::move(guard));
    return lease;
}

void FanotifyQueue::UnmarkClean(Group group, int fd) {
    ::fanotify_mark(groups_[size_t(group)].Get(), FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK,
                    FAN_OPEN_PERM, fd, nullptr);
}

void FanotifyQueue::EndLease(platform::UniqueFd lease) {
    if (lease) ::fcntl(lease.Get(), F_SETLEASE, F_UNLCK);
}

void FanotifyQueue::FlushCleanMarks() {
    // The inode marks only: the marks of the watched file systems stay.
    for (const platform::UniqueFd& group : groups_) {
        if (group) ::fanotify_mark(group.Get(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
    }
}

void FanotifyQueue::ReadLeaseBreaks(const std::function<void(int lease)>& sink) {
    signalfd_siginfo signals[32];
    bool lost = false;
    for (;;) {
        const ssize_t got = ::read(leaseBreaks_.Get(), signals, sizeof signals);
        if (got <= 0) break;
        for (size_t i = 0; i < size_t(got) / sizeof signals[0]; ++i) {
            if (int(signals[i].ssi_signo) == SIGIO) {
                lost = true;
            } else {
                sink(int(signals[i].ssi_fd));
            }
        }
    }
    if (lost) sink(kEveryLease);
}

}  // namespace fsfilter
