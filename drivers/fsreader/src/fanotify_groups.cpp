#include "fanotify_groups.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fsprotocol/silence.h"
#include "platform/change_time.h"
#include "platform/file_identity.h"

namespace fsreader {

namespace {

// The lease breaks' signal and SIGIO (sent instead when the kernel's queue of real-time
// signals is full).
int LeaseSignal() { return SIGRTMIN + 4; }

sigset_t LeaseSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, LeaseSignal());
    sigaddset(&signals, SIGIO);
    return signals;
}

// Blocks them in the calling thread: they are read through a signalfd.
void BlockLeaseSignals() {
    const sigset_t signals = LeaseSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// A signalfd of the lease signals, non-blocking (of the calling thread, which blocks them).
platform::UniqueFd LeaseBreakReader() {
    const sigset_t signals = LeaseSignals();
    return platform::UniqueFd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
}

// The lease breaks `signals` holds: each by its lease's descriptor, and kEveryLease once
// when some were lost.
void ReadLeaseBreaks(int signals, const std::function<void(int lease)>& sink) {
    signalfd_siginfo read[32];
    bool lost = false;
    for (;;) {
        const ssize_t got = ::read(signals, read, sizeof read);
        if (got <= 0) break;
        for (size_t i = 0; i < size_t(got) / sizeof read[0]; ++i) {
            if (int(read[i].ssi_signo) == SIGIO) {
                lost = true;
            } else {
                sink(int(read[i].ssi_fd));
            }
        }
    }
    if (lost) sink(GroupKernel::kEveryLease);
}

void NoAction(int) {}

// A lease's break goes to the process until the lease's thread is named (the moment
// between the two calls), and a probe's lease (platform::WritersOf) never names it: caught
// by any thread that does not block it, such a signal must not end the process. The lease
// is then found broken (LeaseHeld), or was a probe's.
void CatchStrayLeaseSignals() {
    for (int signal : {LeaseSignal(), SIGIO}) {
        struct sigaction now {};
        if (::sigaction(signal, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) continue;
        struct sigaction caught {};
        caught.sa_handler = NoAction;
        caught.sa_flags = SA_RESTART;
        sigemptyset(&caught.sa_mask);
        ::sigaction(signal, &caught, nullptr);
    }
}

// How long the opener's user, once looked up, stands for the same process's next opens.
constexpr std::chrono::milliseconds kUserSeenFor{100};

}  // namespace

namespace {
// What a judge of the file needs of it too, so that the reader's look is the only one.
constexpr unsigned kFileStatusMask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_SIZE | STATX_MTIME |
                                     STATX_CTIME | STATX_NLINK | STATX_MNT_ID;
}  // namespace

std::optional<FileFacts> DescribeFile(int fd, FileStatus* status) {
    FileStatus taken;
    FileStatus& st = status ? *status : taken;
    // The clock first: a change after it could carry the times the call gives.
    ::clock_gettime(CLOCK_REALTIME, &st.takenAt);
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, kFileStatusMask, &st.status) != 0 ||
        (st.status.stx_mask & kFileStatusMask & ~STATX_MNT_ID) != (kFileStatusMask & ~STATX_MNT_ID))
        return std::nullopt;
    const struct statx& sx = st.status;
    const timespec changed{sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    FileFacts facts;
    facts.regular = S_ISREG(sx.stx_mode);
    facts.key = {makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino};
    facts.owner = sx.stx_uid;
    facts.mode = sx.stx_mode;
    facts.stamp = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec, sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec,
                   uint64_t(sx.stx_size)};
    facts.settled = platform::ChangeTimeSettled(changed, st.takenAt);
    return facts;
}

std::optional<std::string> FileNameOf(int fd) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char name[4096];
    const ssize_t length = ::readlink(link, name, sizeof name);
    if (length <= 0 || size_t(length) >= sizeof name) return std::nullopt;
    return std::string(name, size_t(length));
}

// A read lease on the open file `fd` (read-only), its break told by the lease signal to
// the thread named for it. Taking a lease makes the process its signals' owner: a break
// told meanwhile is seen as the lease not held by a later LeaseHeld (a break pending reads
// as no lease until the lease is given back).
bool FanotifyGroups::TakeLease(int fd) const {
    if (::fcntl(fd, F_SETSIG, LeaseSignal()) != 0 || ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return false;
    if (leaseThread_ == 0) return true;
    const f_owner_ex owner{F_OWNER_TID, leaseThread_};
    return ::fcntl(fd, F_SETOWN_EX, &owner) == 0;
}

// The lease is still the one taken here: nobody broke it (a break pending reads as
// F_UNLCK), and nobody else who has the same open file took it over or gave it back.
bool FanotifyGroups::LeaseHeld(int fd) {
    return ::fcntl(fd, F_GETLEASE) == F_RDLCK &&
           ::fcntl(fd, F_GETOWN) == (leaseThread_ != 0 ? leaseThread_ : ::getpid());
}

platform::Writers FanotifyGroups::WritersOf(int fd) {
    // The probe's lease may be broken while it lives: told by the lease signal, it names no
    // lease held (SIGIO would drop them all).
    ::fcntl(fd, F_SETSIG, LeaseSignal());
    return platform::WritersOf(fd);
}

bool FanotifyGroups::MarkClean(fsprotocol::Group group, int fd) {
    const int groupFd = groups_[size_t(group)].Get();
    if (groupFd < 0) return false;
    // Kept through writes: a writer's open breaks the mark's lease first.
    return ::fanotify_mark(groupFd, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK | FAN_MARK_IGNORED_SURV_MODIFY,
                           FAN_OPEN_PERM, fd, nullptr) == 0;
}

platform::UniqueFd FanotifyGroups::MarkLeased(fsprotocol::Group group, int fd) {
    // An overlay's file can be written beneath it, unseen by its lease.
    if (group != fsprotocol::Group::Main || !leases_) return {};
    // Nobody else has the event's open file: it holds the lease itself, taken before the
    // mark, so no writer's open comes unseen between the two and nothing is reopened.
    // Nothing here looks for writers through that file once the lease is taken (a probe's
    // lease given back would end this one). Whether the lease held is the caller's look
    // (LeaseHeld), once the record is about to stand: a break before it, or before the
    // thread was named, fails that look, and the mark goes before the writer goes on.
    platform::UniqueFd lease(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!lease || !TakeLease(lease.Get())) {
        EndLease(std::move(lease));
        return {};
    }
    if (!MarkClean(group, fd)) {
        UnmarkClean(group, fd);
        EndLease(std::move(lease));
        return {};
    }
    return lease;
}

void FanotifyGroups::UnmarkClean(fsprotocol::Group group, int fd) {
    const int groupFd = groups_[size_t(group)].Get();
    if (groupFd < 0) return;
    ::fanotify_mark(groupFd, FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK, FAN_OPEN_PERM, fd, nullptr);
}

void FanotifyGroups::EndLease(platform::UniqueFd lease) {
    if (lease) ::fcntl(lease.Get(), F_SETLEASE, F_UNLCK);
}

void FanotifyGroups::FlushCleanMarks() {
    // The inode marks only: the marks of the watched file systems stay.
    for (const platform::UniqueFd& group : groups_) {
        if (group) ::fanotify_mark(group.Get(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
    }
}

bool FanotifyGroups::MarksMayStand() {
    const auto now = Clock::now();
    if (mayStandRead_ == Clock::time_point{} || now >= mayStandRead_ + std::chrono::seconds(1)) {
        mayStand_ = fsprotocol::MarksMayStand(fsprotocol::LeaseBreakTime());
        mayStandRead_ = now;
    }
    return mayStand_;
}

FanotifyGroups::FanotifyGroups(platform::UniqueFd opens, platform::UniqueFd overlays)
    : proc_(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    // Read without waiting, whatever the giver made of them: a read that waited would hold
    // the reader's Close, and every thread that reads, for good.
    for (const platform::UniqueFd* group : {&opens, &overlays}) {
        if (*group) ::fcntl(group->Get(), F_SETFL, ::fcntl(group->Get(), F_GETFL) | O_NONBLOCK);
    }
    groups_ = {std::move(opens), std::move(overlays)};
    CatchStrayLeaseSignals();
}

bool FanotifyGroups::ReadBatch(fsprotocol::Group group, const fsprotocol::EventSink& sink,
                               bool* more, int* error) {
    const int fd = groups_[size_t(group)].Get();
    alignas(fanotify_event_metadata) uint8_t buffer[fsprotocol::kEventBatch];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    *error = got < 0 ? errno : 0;
    if (got <= 0) return false;
    fsprotocol::HandleEvents(fd, buffer, size_t(got), sink);
    *more = fsprotocol::MayHoldMore(size_t(got));
    return true;
}

bool FanotifyGroups::Answer(fsprotocol::Group group, int fd, bool allow) {
    const int groupFd = groups_[size_t(group)].Get();
    return groupFd >= 0 && fsprotocol::AnswerOpen(groupFd, fd, allow);
}

void FanotifyGroups::DropGroups() {
    for (platform::UniqueFd& group : groups_) group.Reset();
}

// A process mostly opens many files in a row, and the look in /proc costs as much as a
// tenth of a judgement: each thread takes the user of the process it read last as it was a
// moment ago. The user only chooses whose turn an open waits in, never a verdict.
uid_t FanotifyGroups::UserOf(pid_t pid) {
    struct Seen {
        pid_t pid = 0;
        uid_t user = 0;
        Clock::time_point until;
    };
    thread_local Seen last;
    const Clock::time_point now = Clock::now();
    if (pid == last.pid && now < last.until) return last.user;
    struct stat st {};
    const std::string name = std::to_string(pid);
    const uid_t user = ::fstatat(proc_.Get(), name.c_str(), &st, 0) == 0 ? st.st_uid : 0;
    last = {pid, user, now + kUserSeenFor};
    return user;
}

std::optional<uint64_t> FanotifyGroups::DescriptorLimit() {
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0) return std::nullopt;
    return uint64_t(descriptors.rlim_cur);
}

int FanotifyGroups::LowestFreeDescriptor() {
    const int lowest = ::fcntl(groups_[size_t(fsprotocol::Group::Main)].Get(), F_DUPFD_CLOEXEC, 0);
    if (lowest >= 0) ::close(lowest);
    return lowest;
}

platform::UniqueFd FanotifyGroups::TakeBreaks() {
    BlockLeaseSignals();
    platform::UniqueFd breaks = LeaseBreakReader();
    leases_ = bool(breaks);
    leaseThread_ = breaks ? ::gettid() : 0;
    return breaks;
}

void FanotifyGroups::ReadBreaks(int breaks, const std::function<void(int lease)>& sink) {
    ReadLeaseBreaks(breaks, sink);
}

}  // namespace fsreader
