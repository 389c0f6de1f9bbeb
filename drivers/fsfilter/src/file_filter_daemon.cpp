// The daemon's loop: one epoll over the groups it reads while no scan client does, the
// ports and their clients, the overlays' reader's pause, and the stop; the parts it drives
// are the fanotify queue (fanotify_queue.h) and the client ports (client_ports.h). The
// mount work runs beside it on a thread of its own (mount_worker.h).
#include "fsfilter/file_filter_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "client_ports.h"
#include "fanotify_queue.h"
#include "group_marks.h"
#include "mount_worker.h"
#include "platform/driver_daemon.h"
#include "platform/locations.h"
#include "platform/registry.h"
#include "platform/spin_policy.h"
#include "platform/unique_fd.h"

namespace fsfilter {
namespace {

using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

// How long the unloading message's answer is awaited.
constexpr std::chrono::seconds kUnloadAnswerWait{5};
// The least silence that counts: a loaded machine may delay an answer by a fraction of it.
constexpr std::chrono::milliseconds kLeastSilence{1000};

// What the loop waits on, each under its own number.
enum Source : uint64_t { kStop, kOpens, kCloses, kPaused, kListener, kClient = kListener + 3 };

// How long a client that reads may stay silent: the scan time-out (an open it read waits
// no longer), and less than the kernel's wait for a lease's break (a mark of the client's
// must be gone before the lease it stood for is taken from it).
std::chrono::milliseconds SilenceLimit(std::chrono::milliseconds scanTimeout) {
    std::chrono::milliseconds limit = scanTimeout;
    std::ifstream leaseBreak("/proc/sys/fs/lease-break-time");
    long seconds = 0;
    if (leaseBreak >> seconds && seconds > 1) limit = std::min(limit, std::chrono::milliseconds((seconds - 1) * 1000));
    return std::max(limit, kLeastSilence);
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
    std::unique_ptr<MountWorker> mountWork;
    std::unique_ptr<ClientPorts> ports;
    UniqueFd poller{::epoll_create1(EPOLL_CLOEXEC)};
    platform::drivers::SpinWait spin;  // the waits for opens
    UniqueFd stopEvent{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    Clock::time_point closesRearm = Clock::time_point::max();
    bool reading = false;  // the loop reads the main group and the closes

    ~Impl() {
        // The mount work marks through the queue.
        mountWork.reset();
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
        ClientPorts::Hooks hooks;
        hooks.watch = [this](int fd, size_t port, bool add) {
            if (add) {
                Watch(fd, EPOLLIN, kClient + port);
            } else {
                ::epoll_ctl(poller.Get(), EPOLL_CTL_DEL, fd, nullptr);
            }
        };
        hooks.stopReading = [this] { return StopReading(); };
        hooks.takeBack = [this](size_t limit, const std::string& why) { TakeBack(limit, why); };
        hooks.log = [this](const std::string& line) { Log(line); };
        const std::array<int, 3> groups{queue->GroupFd(Group::Main), queue->ClosesFd(), queue->GroupFd(Group::Overlay)};
        // The client that reads is asked whether it still answers after half its silence
        // limit without a word, the drivers' one rule (platform/peer_watch.h): a probe more
        // often would find a silent client no sooner, and wake both sides for nothing.
        const std::chrono::milliseconds silence = SilenceLimit(options.scanTimeout);
        ports = std::make_unique<ClientPorts>(groups, options.scanTimeout, silence / 2, silence,
                                              std::move(hooks));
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
        Watch(queue->PausedFd(), EPOLLIN, kPaused);
        for (size_t port = 0; port < 3; ++port) Watch(ports->ListenerFd(port), EPOLLIN, kListener + port);
        StartReading();
        return 0;
    }

    // ---- Who reads the groups -----------------------------------------------------------------

    // The daemon reads the main group and the closes (the overlays' reader reads its own).
    void StartReading() {
        if (reading) return;
        reading = true;
        closesRearm = Clock::time_point::max();
        Watch(queue->GroupFd(Group::Main), EPOLLIN, kOpens);
        Watch(queue->ClosesFd(), EPOLLIN | EPOLLONESHOT, kCloses);
    }

    // The scan client is to read the groups: the loop stops at once (it answers what it
    // reads before it reads more), the overlays' reader once it holds no open. True once
    // both stopped.
    bool StopReading() {
        if (reading) {
            reading = false;
            closesRearm = Clock::time_point::max();
            ::epoll_ctl(poller.Get(), EPOLL_CTL_DEL, queue->GroupFd(Group::Main), nullptr);
            ::epoll_ctl(poller.Get(), EPOLL_CTL_DEL, queue->ClosesFd(), nullptr);
            queue->PauseOverlays();
        }
        if (!queue->OverlaysPaused()) return false;
        if (const uint64_t allowed = queue->TakeAllowedCount(); allowed != 0)
            Log(std::to_string(allowed) + " opens went on unjudged while no scan client read them");
        return true;
    }

    // The client that read the groups left or went silent: every open it read and did not
    // answer goes on (the kernel finds an open by its number alone, whoever read it, and
    // the client's numbers are below its limit), its marks go (they stood only while its
    // leases held), and the daemon reads again, answering by the fail-safe rule.
    void TakeBack(size_t limit, const std::string& why) {
        size_t let = 0;
        if (limit != 0) {
            for (Group group : {Group::Main, Group::Overlay}) let += queue->AllowNumbersBelow(group, limit);
        }
        queue->FlushCleanMarks();
        queue->ResumeOverlays();
        StartReading();
        std::string line = "the scan client no longer reads the opens (" + why + ")";
        if (let != 0) line += ": " + std::to_string(let) + " opens it had read went on unjudged";
        Log(line + "; opens go on unjudged until it is back");
    }

    // ---- Turns ------------------------------------------------------------------------------

    void DropCloses() {
        queue->DropCloses();
        closesRearm = Clock::now() + std::chrono::milliseconds(20);
    }

    void RearmCloses() {
        if (!reading || closesRearm > Clock::now()) return;
        closesRearm = Clock::time_point::max();
        epoll_event event{};
        event.events = EPOLLIN | EPOLLONESHOT;
        event.data.u64 = kCloses;
        ::epoll_ctl(poller.Get(), EPOLL_CTL_MOD, queue->ClosesFd(), &event);
    }

    int TimeoutMs() const {
        const Clock::time_point next = std::min(closesRearm, ports->NextDue());
        if (next == Clock::time_point::max()) return -1;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        return int(std::clamp<int64_t>(ms + 1, 0, 60000));
    }

    // The next events, or none after the time-out. An opener waits for each wake-up of the
    // daemon: in a run of opens the next is looked for without sleeping
    // (platform/spin_policy.h); only while the daemon reads them.
    int WaitForWork(epoll_event* ready, int capacity) {
        int n = 0;
        const bool found = reading && spin.Look([&] {
            n = ::epoll_wait(poller.Get(), ready, capacity, 0);
            return n != 0;
        });
        if (!found) n = ::epoll_wait(poller.Get(), ready, capacity, TimeoutMs());
        return n;
    }

    int Run() {
        for (;;) {
            epoll_event ready[16];
            const int n = WaitForWork(ready, 16);
            if (n < 0 && errno != EINTR) return errno;
            bool stop = false, opens = false, closes = false, paused = false;
            std::array<bool, 3> accept{}, client{};
            for (int i = 0; i < n; ++i) {
                const uint64_t tag = ready[i].data.u64;
                if (tag == kStop) stop = true;
                if (tag == kOpens) opens = true;
                if (tag == kCloses) closes = true;
                if (tag == kPaused) paused = true;
                if (tag >= kListener && tag < kClient) accept[tag - kListener] = true;
                if (tag >= kClient && tag < kClient + 3) client[tag - kClient] = true;
            }
            if (stop) break;
            if (opens && reading) {
                spin.Came();
                queue->AllowOpens();
                spin.Idle();
            }
            if (closes && reading) DropCloses();
            RearmCloses();
            const Clock::time_point now = Clock::now();
            for (size_t port = 0; port < 3; ++port) {
                if (client[port]) ports->OnClient(port, now);
            }
            for (size_t port = 0; port < 3; ++port) {
                if (accept[port]) ports->Accept(port);
            }
            if (paused) {
                uint64_t count;
                [[maybe_unused]] ssize_t rc = ::read(queue->PausedFd(), &count, sizeof count);
            }
            ports->FinishHandOver(now);
            ports->Tick(now);
        }
        mountWork.reset();
        Unload();
        return 0;
    }

    // The client hears that the filter unloads; its answer is awaited for a few seconds at
    // most, while the opens it reads flow. What it still holds goes on once it drops the
    // groups and the daemon's close their last copy.
    void Unload() {
        if (!ports->SayUnloading()) return;
        const auto deadline = Clock::now() + kUnloadAnswerWait;
        while (Clock::now() < deadline) {
            pollfd fds[2] = {{ports->AbortClientFd(), POLLIN, 0}, {reading ? queue->GroupFd(Group::Main) : -1, POLLIN, 0}};
            if (::poll(fds, 2, 100) < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) queue->AllowOpens();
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
