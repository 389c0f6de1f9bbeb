// The daemon's loop: one epoll over the kernel's queues, the ports and their clients, the
// lease breaks, and the stop; the parts it drives are the held opens (held_opens.h), the
// clean marks (clean_marks.h), the client ports (client_ports.h) and the fanotify queue
// (fanotify_queue.h). The mount work runs beside it on a thread of its own
// (mount_worker.h), which asks the loop only to start the overlays' group.
#include "fsfilter/file_filter_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>

#include "clean_marks.h"
#include "client_ports.h"
#include "fanotify_queue.h"
#include "fsfilter/close_reader.h"
#include "fsfilter/open_reader.h"
#include "held_opens.h"
#include "mount_worker.h"
#include "platform/driver_daemon.h"
#include "platform/spin_policy.h"
#include "platform/locations.h"
#include "platform/registry.h"
#include "platform/unique_fd.h"

namespace fsfilter {
namespace {

using platform::UniqueFd;

// Descriptors kept free for a batch of events of each group (opens, closes, overlays) and
// the daemon's own sockets, whatever the held opens take.
constexpr size_t kReservedDescriptors = 3 * (kEventBatch / FAN_EVENT_METADATA_LEN) + 48;
// How long the unloading message's answer is awaited.
constexpr std::chrono::seconds kUnloadAnswerWait{5};

// What the loop waits on, each under its own number.
enum Source : uint64_t { kStop, kOpens, kCloses, kMountCall, kOverlay, kListener, kClient = kListener + 3,
                         kLeaseBreaks = kClient + 3 };

struct Bounds {
    HeldOpensLimits opens;
    CleanMarksLimits marks;
};

// The descriptors the process may open, raised to its hard limit within reason; the held
// opens', the close scans' and the clean marks' leases' shares of them.
Bounds DescriptorBounds(const DaemonOptions& options) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, 1 << 20);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    const size_t total = size_t(limit.rlim_cur);
    const size_t budget = total > kReservedDescriptors + 16 ? total - kReservedDescriptors : 16;
    Bounds bounds;
    HeldOpensLimits& limits = bounds.opens;
    limits.scanTimeout = options.scanTimeout;
    limits.maxUntaken = options.maxUntaken;
    limits.maxCloseScans = std::clamp<size_t>(budget / 8, 2, 256);
    bounds.marks.maxMarks = options.maxIgnoreMarks;
    bounds.marks.maxLeases = LeaseShare(budget, options.maxIgnoreMarks);
    limits.maxHeldOpens = budget - limits.maxCloseScans - bounds.marks.maxLeases;
    return bounds;
}

}  // namespace

DaemonOptions ReadSettings() {
    DaemonOptions options;
    std::string bytes;
    if (platform::registry::GetValue(kSettingsKey, "LocalScanTimeout", bytes) == 0 &&
        bytes.size() >= 4 && bytes.size() <= 8) {
        uint32_t ms = uint8_t(bytes[0]) | uint8_t(bytes[1]) << 8 | uint8_t(bytes[2]) << 16 |
                      uint32_t(uint8_t(bytes[3])) << 24;
        options.scanTimeout = std::chrono::milliseconds(ms);
    }
    if (platform::registry::GetValue(kSettingsKey, "WatchedMounts", bytes) == 0) {
        std::vector<std::string> mounts;
        std::istringstream lines(bytes);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line[0] == '/') mounts.push_back(line);
        }
        options.mounts = std::move(mounts);
    } else if (!platform::RootPrefix().empty()) {
        options.mounts = std::vector<std::string>{};  // a test root watches only what it names
    }
    return options;
}

struct FileFilterDaemon::Impl {
    DaemonOptions options;
    std::mutex loggedLock;         // the mount worker says lines too
    std::set<std::string> logged;  // lines said once
    std::unique_ptr<FanotifyQueue> queue;
    std::unique_ptr<CleanMarks> marks;
    std::unique_ptr<MountWorker> mountWork;
    std::unique_ptr<ClientPorts> ports;
    std::unique_ptr<HeldOpens> opens;
    UniqueFd poller{::epoll_create1(EPOLL_CLOEXEC)};
    platform::drivers::SpinWait spin;  // the waits for opens
    UniqueFd stopEvent{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    Clock::time_point closesRearm = Clock::time_point::max();
    bool overlayWatched = false;
    bool readingOpens = true;  // the scan client reads them while it says so

    ~Impl() {
        // The mount work marks through the queue; then the held opens: they answer through
        // the queue and the ports.
        mountWork.reset();
        opens.reset();
        ports.reset();
    }

    void Log(const std::string& line) {
        if (options.log) options.log(line);
    }
    void LogOnce(const std::string& line) {
        std::lock_guard hold(loggedLock);
        if (logged.insert(line).second) Log(line);
    }

    void Watch(int fd, uint32_t events, uint64_t tag) {
        if (!poller || fd < 0) return;
        epoll_event event{};
        event.events = events;
        event.data.u64 = tag;
        ::epoll_ctl(poller.Get(), EPOLL_CTL_ADD, fd, &event);
    }

    int Set(std::string* error, bool* unavailable) {
        if (!poller || !stopEvent) {
            *error = std::string("cannot wait for events: ") + std::strerror(errno);
            return EIO;
        }
        queue = FanotifyQueue::Create(error, unavailable);
        if (!queue) return EIO;
        ports = std::make_unique<ClientPorts>(queue->MainGroupFd(), queue->ClosesFd(),
                                              [this](int fd, size_t port, bool add) {
            if (add) {
                Watch(fd, EPOLLIN, kClient + port);
            } else {
                ::epoll_ctl(poller.Get(), EPOLL_CTL_DEL, fd, nullptr);
            }
        });
        const Bounds bounds = DescriptorBounds(options);
        marks = std::make_unique<CleanMarks>(queue->Marks(), bounds.marks);
        opens = std::make_unique<HeldOpens>(*queue, *marks, *ports, bounds.opens, ::getpid(),
                                            [this](const std::string& line) { LogOnce(line); });
        ports->Attach(*opens);
        const bool named = options.mounts.has_value();
        mountWork = std::make_unique<MountWorker>(*queue, named ? *options.mounts : std::vector<std::string>{"/"},
                                                  named, [this](const std::string& line) { LogOnce(line); });
        if (int rc = mountWork->Start(error); rc != 0) {
            // EINVAL for a permission event: the kernel was built without them.
            *unavailable = rc == EINVAL;
            return rc;
        }
        if (int rc = ports->Listen(error); rc != 0) return rc;
        Watch(stopEvent.Get(), EPOLLIN, kStop);
        Watch(queue->OpensFd(), EPOLLIN, kOpens);
        Watch(queue->ClosesFd(), EPOLLIN | EPOLLONESHOT, kCloses);
        Watch(queue->LeaseBreaksFd(), EPOLLIN, kLeaseBreaks);
        Watch(mountWork->CallFd(), EPOLLIN, kMountCall);
        for (size_t port = 0; port < 3; ++port) Watch(ports->ListenerFd(port), EPOLLIN, kListener + port);
        return 0;
    }

    // ---- Turns ------------------------------------------------------------------------------

    void OnEvent(const FileEvent& event) { opens->OnEvent(event, Clock::now()); }

    void ReadOpens() {
        queue->ReadOpens([this](const FileEvent& event) { OnEvent(event); });
    }

    // The opens are read here unless the scan client reads them: one reader at a time, or
    // an open the client is judging could be answered under a number of the daemon's.
    void FollowOpensReader() {
        const bool daemonReads = !opens->ClientReadsOpens();
        if (daemonReads == readingOpens) return;
        readingOpens = daemonReads;
        // The closes go with the opens: the client paces its close scans by the opens it
        // reads, and judges them on a thread of its own.
        closesRearm = Clock::time_point::max();
        if (daemonReads) {
            Watch(queue->OpensFd(), EPOLLIN, kOpens);
            Watch(queue->ClosesFd(), EPOLLIN | EPOLLONESHOT, kCloses);
        } else {
            ::epoll_ctl(poller.Get(), EPOLL_CTL_DEL, queue->OpensFd(), nullptr);
            ::epoll_ctl(poller.Get(), EPOLL_CTL_DEL, queue->ClosesFd(), nullptr);
        }
    }

    void ReadLeaseBreaks() {
        queue->ReadLeaseBreaks([this](int lease) {
            if (lease == kEveryLease) {
                marks->LeasesLost();
            } else {
                marks->LeaseBroken(lease);
            }
        });
    }

    // The overlay group is read on a thread of its own, which its first overlay's mark
    // starts.
    void WatchOverlays() {
        if (queue->OverlayFd() < 0 || overlayWatched) return;
        overlayWatched = true;
        Watch(queue->OverlayFd(), EPOLLIN, kOverlay);
    }

    void ReadCloses() {
        queue->ReadCloses([this](const FileEvent& event) { OnEvent(event); });
        closesRearm = Clock::now() + CloseReader::kBatchPause;
    }

    void RearmCloses() {
        if (closesRearm > Clock::now()) return;
        closesRearm = Clock::time_point::max();
        epoll_event event{};
        event.events = EPOLLIN | EPOLLONESHOT;
        event.data.u64 = kCloses;
        ::epoll_ctl(poller.Get(), EPOLL_CTL_MOD, queue->ClosesFd(), &event);
    }

    int TimeoutMs() const {
        const Clock::time_point next = std::min(closesRearm, opens->NextDue());
        if (next == Clock::time_point::max()) return -1;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        return int(std::clamp<int64_t>(ms + 1, 0, 60000));
    }

    // The next events, or none after the time-out. An opener waits for each wake-up of the
    // daemon: in a run of opens the next is looked for without sleeping
    // (platform/spin_policy.h). Only an open ends the wait (Run): a verdict is off the
    // opener's path (the worker allowed it already), and the look goes on after it.
    // Time-outs and paced close scans are due in milliseconds: they wait for the end of
    // the look.
    int WaitForWork(epoll_event* ready, int capacity) {
        int n = 0;
        const bool found = spin.Look([&] {
            n = ::epoll_wait(poller.Get(), ready, capacity, 0);
            return n != 0;
        });
        if (!found) n = ::epoll_wait(poller.Get(), ready, capacity, TimeoutMs());
        return n;
    }

    int Run() {
        WatchOverlays();
        for (;;) {
            epoll_event ready[16];
            const int n = WaitForWork(ready, 16);
            if (n < 0 && errno != EINTR) return errno;
            bool stop = false, events = false, closes = false, overlay = false, mountCall = false,
                 breaks = false;
            std::array<bool, 3> accept{}, client{};
            for (int i = 0; i < n; ++i) {
                const uint64_t tag = ready[i].data.u64;
                if (tag == kStop) stop = true;
                if (tag == kOpens) events = true;
                if (tag == kCloses) closes = true;
                if (tag == kOverlay) overlay = true;
                if (tag == kMountCall) mountCall = true;
                if (tag == kLeaseBreaks) breaks = true;
                if (tag >= kListener && tag < kClient) accept[tag - kListener] = true;
                if (tag >= kClient && tag < kClient + 3) client[tag - kClient] = true;
            }
            if (stop) break;
            // A writer waits until its lease break is answered.
            if (breaks) ReadLeaseBreaks();
            // Clients then: their verdicts free the opens that wait.
            for (size_t port = 0; port < 3; ++port) {
                if (client[port]) ports->OnClient(port, Clock::now());
            }
            FollowOpensReader();
            events = events && readingOpens;
            closes = closes && readingOpens;
            if (events || overlay) spin.Came();
            if (events) ReadOpens();
            if (overlay) queue->TakeOverlayEvents([this](const FileEvent& event) { OnEvent(event); });
            if (events || overlay) spin.Idle();
            if (closes) ReadCloses();
            RearmCloses();
            if (mountCall) {
                mountWork->ServeCall([this] {
                    const int rc = queue->StartOverlays(nullptr);
                    WatchOverlays();
                    return rc;
                });
            }
            for (size_t port = 0; port < 3; ++port) {
                if (accept[port]) ports->Accept(port);
            }
            FollowOpensReader();
            opens->Expire(Clock::now());
            ports->FinishHandOver();
        }
        mountWork.reset();
        Unload();
        return 0;
    }

    // New scans fail, every held open goes on, and the client hears that the filter
    // unloads; its answer is awaited for a few seconds at most, while opens keep flowing.
    void Unload() {
        opens->Unload();
        // No break is read from now on: no writer may wait on a lease meanwhile.
        marks->Flush();
        if (!ports->SayUnloading()) return;
        const auto deadline = Clock::now() + kUnloadAnswerWait;
        while (Clock::now() < deadline) {
            pollfd fds[3] = {{ports->AbortClientFd(), POLLIN, 0},
                             {opens->ClientReadsOpens() ? -1 : queue->OpensFd(), POLLIN, 0},
                             {queue->OverlayFd(), POLLIN, 0}};
            if (::poll(fds, 3, 100) < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) ReadOpens();
            if (fds[2].revents & POLLIN) queue->TakeOverlayEvents([this](const FileEvent& e) { OnEvent(e); });
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && ports->TakeUnloadingAnswer()) return;
        }
    }
};

std::unique_ptr<FileFilterDaemon> FileFilterDaemon::Create(const DaemonOptions& options,
                                                           std::string* error,
                                                           bool* unavailable) {
    *unavailable = false;
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    if (impl->Set(error, unavailable) != 0) return nullptr;
    return std::unique_ptr<FileFilterDaemon>(new FileFilterDaemon(std::move(impl)));
}

FileFilterDaemon::FileFilterDaemon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileFilterDaemon::~FileFilterDaemon() = default;

int FileFilterDaemon::Run() { return impl_->Run(); }

void FileFilterDaemon::Stop() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t rc = ::write(impl_->stopEvent.Get(), &one, sizeof one);
}

}  // namespace fsfilter
