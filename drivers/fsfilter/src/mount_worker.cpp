#include "mount_worker.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace fsfilter {
namespace {

constexpr uint64_t kStopTag = 1, kSystemTag = 2, kAgainTag = 3;

}  // namespace

MountWorker::MountWorker(FanotifyQueue& queue, std::vector<std::string> folders, bool named,
                         std::function<void(const std::string&)> logOnce, MountWorkShares shares)
    : queue_(queue),
      system_(queue),
      watch_(system_, std::move(folders), named, shares, std::move(logOnce)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      again_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      poller_(::epoll_create1(EPOLL_CLOEXEC)) {}

MountWorker::~MountWorker() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t rc = ::write(stop_.Get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
}

int MountWorker::Start(std::string* error) {
    if (!watch_.Active()) return 0;
    if (!stop_ || !again_ || !poller_) {
        if (error) *error = "cannot wait for mount changes";
        return EIO;
    }
    if (int rc = watch_.Start(Clock::now(), error); rc != 0) return rc;
    for (auto [fd, tag] : {std::pair{stop_.Get(), kStopTag}, std::pair{system_.ReadyFd(), kSystemTag},
                           std::pair{again_.Get(), kAgainTag}}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = tag;
        ::epoll_ctl(poller_.Get(), EPOLL_CTL_ADD, fd, &event);
    }
    // The thread takes no signal: the daemon's stop handler runs on the threads that serve.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    thread_ = std::thread([this] { Run(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return 0;
}

void MountWorker::MarkAgain() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t rc = ::write(again_.Get(), &one, sizeof one);
}

void MountWorker::Run() {
    // Named, so that its processor time can be told from the loop's.
    ::pthread_setname_np(::pthread_self(), "vfsflt-mounts");
    // Walks enter other namespaces (setns), which a thread sharing the process's file
    // system context may not.
    ::unshare(CLONE_FS);
    for (;;) {
        const Clock::time_point now = Clock::now();
        const Clock::time_point due = watch_.Work(now);
        int timeout = -1;
        if (due != Clock::time_point::max()) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
            timeout = int(std::clamp<int64_t>(ms, 0, 60000));
        }
        epoll_event ready[4];
        const int n = ::epoll_wait(poller_.Get(), ready, 4, timeout);
        if (n < 0 && errno != EINTR) return;
        bool told = false;
        for (int i = 0; i < n; ++i) {
            if (ready[i].data.u64 == kStopTag) return;
            told = told || ready[i].data.u64 == kSystemTag;
            if (ready[i].data.u64 == kAgainTag) {
                uint64_t count;
                [[maybe_unused]] ssize_t rc = ::read(again_.Get(), &count, sizeof count);
                watch_.MarkAgain();
            }
        }
        if (!told) continue;
        ProcMounts::Told what = system_.TakeTold();
        for (uint64_t share : what.notes) watch_.NotesCame(share);
        if (what.ownTable) watch_.OwnTableChanged();
        if (what.heard) watch_.ProcessesStarted(what.processes, what.processesLost);
    }
}

}  // namespace fsfilter
