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
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "client_ports.h"
#include "fanotify_queue.h"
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
// How long retired groups are still read after their marks were flushed: an open whose
// event the kernel was making as the marks went may still come to them.
constexpr std::chrono::seconds kRetiredReadFor{1};

// What the loop waits on, each under its own number.
enum Source : uint64_t { kStop, kOpens, kCloses, kPaused, kRetired, kListener, kClient = kListener + 3 };

}  // namespace

DaemonOptions ReadSettings() {
    DaemonOptions options;
    std::string bytes;
    if (platform::registry::GetValue(fsprotocol::kSettingsKey, "LocalScanTimeout", bytes) == 0 &&
        bytes.size() >= 4 && bytes.size() <= 8) {
        uint32_t ms = uint8_t(bytes[0]) | uint8_t(bytes[1]) << 8 | uint8_t(bytes[2]) << 16 |
                      uint32_t(uint8_t(bytes[3])) << 24;
        options.scanTimeout = std::chrono::milliseconds(ms);
    }
    if (platform::registry::GetValue(fsprotocol::kSettingsKey, "WatchedMounts", bytes) == 0) {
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
    // Main groups retired at a take-back, read by the fail-safe rule until their time is up.
    struct Retired {
        UniqueFd group;
        Clock::time_point until;
    };
    std::vector<Retired> retired;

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
        hooks.groups = [this] {
            return std::array<int, 3>{queue->GroupFd(fsprotocol::Group::Main), queue->ClosesFd(),
                                      queue->GroupFd(fsprotocol::Group::Overlay)};
        };
        hooks.takeBack = [this](const ClientPorts::Reader* reader, const std::string& why, bool silent) {
            TakeBack(reader, why, silent);
        };
        hooks.flushMarks = [this] { queue->FlushCleanMarks(); };
        hooks.log = [this](const std::string& line) { Log(line); };
        ports = std::make_unique<ClientPorts>(options.scanTimeout, std::move(hooks));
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
        Watch(queue->GroupFd(fsprotocol::Group::Main), EPOLLIN, kOpens);
        Watch(queue->ClosesFd(), EPOLLIN | EPOLLONESHOT, kCloses);
    }

    // The scan client is to read the groups: the loop stops at once (it answers what it
    // reads before it reads more), the overlays' reader once it holds no open. True once
    // both stopped.
    bool StopReading() {
        if (reading) {
            reading = false;
            closesRearm = Clock::time_point::max();
            ::epoll_ctl(poller.Get(), EPOLL_CTL_DEL, queue->GroupFd(fsprotocol::Group::Main),
                        nullptr);
            ::epoll_ctl(poller.Get(), EPOLL_CTL_DEL, queue->ClosesFd(), nullptr);
            queue->PauseOverlays();
        }
        if (!queue->OverlaysPaused()) return false;
        if (const uint64_t allowed = queue->TakeAllowedCount(); allowed != 0)
            Log(std::to_string(allowed) + " opens went on unjudged while no scan client read them");
        return true;
    }

    // The client that read the groups left or went silent. It holds copies of the very
    // groups and may read on until it notices: so the groups are retired and fresh ones
    // take their place, which the mount work marks anew (opens meanwhile go on unjudged,
    // as any does while no client reads). The old ones lose every mark, so that no open
    // of the machine reaches them any more; what they still queue goes on, and so does
    // every open the client read and did not answer (the kernel finds an open by its
    // number alone, whoever read it); the leases of a client that went silent are given
    // back, so that no writer waits for the kernel to break them. Then the daemon reads the
    // fresh groups by the fail-safe rule.
    void TakeBack(const ClientPorts::Reader* reader, const std::string& why, bool silent) {
        size_t let = 0;
        if (reader != nullptr) {
            std::string error;
            if (std::optional<FanotifyQueue::Groups> old = queue->Renew(&error)) {
                old->closes.Reset();
                queue->AllowOpens(old->opens.Get());
                bool copies = true;
                let = LetGo({old->opens.Get(), old->overlays.Get()}, *reader, silent, &copies);
                // Where the client holds no copy any more (it is gone), the daemon's are the
                // last: closing them lets every open still held go, and no late one can wait.
                const Clock::time_point until = Clock::now() + (copies ? kRetiredReadFor : Clock::duration::zero());
                queue->ReadRetiredOverlays(std::move(old->overlays), until);
                Watch(old->opens.Get(), EPOLLIN, kRetired);
                retired.push_back({std::move(old->opens), until});
                // Only now: an open seen by the fresh groups before the loop reads them
                // would wait for the work above.
                mountWork->MarkAgain();
            } else {
                LogOnce("the groups cannot be made anew (" + error + "): the scan client keeps copies of them");
                let = LetGo({queue->GroupFd(fsprotocol::Group::Main),
                             queue->GroupFd(fsprotocol::Group::Overlay)},
                            *reader, silent);
            }
        }
        queue->FlushCleanMarks();
        queue->ResumeOverlays();
        StartReading();
        std::string line = "the scan client no longer reads the opens (" + why + ")";
        if (let != 0) line += ": " + std::to_string(let) + " opens it had read went on unjudged";
        Log(line + "; opens go on unjudged until it is back");
    }

    // Lets every open of `groups` that the client read and did not answer go: those under
    // the numbers of its descriptors, or every number below its limit where they cannot be
    // listed (it is gone: its copies went with it, *copies is false, but what it read waits
    // under its numbers until the groups end). How many went so.
    size_t LetGo(std::array<int, 2> groups, const ClientPorts::Reader& reader, bool silent,
                 bool* copies = nullptr) {
        const std::optional<std::vector<int>> numbers = FanotifyQueue::DescriptorsOf(reader.pidfd, reader.pid);
        if (copies != nullptr) *copies = numbers.has_value();
        size_t let = 0;
        for (int group : groups) {
            if (numbers) {
                let += FanotifyQueue::AllowNumbers(group, *numbers);
            } else {
                const size_t limit =
                    std::max(reader.limit, FanotifyQueue::DescriptorLimitOf(reader.pid).value_or(0));
                let += FanotifyQueue::AllowNumbersBelow(group, limit);
            }
        }
        if (silent && numbers) FanotifyQueue::GiveLeasesBack(reader.pidfd, reader.pid, *numbers);
        return let;
    }

    // The retired groups whose time is up are closed.
    void EndRetired(Clock::time_point now) {
        std::erase_if(retired, [&](Retired& old) {
            if (old.until > now) return false;
            ::epoll_ctl(poller.Get(), EPOLL_CTL_DEL, old.group.Get(), nullptr);
            return true;
        });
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
        Clock::time_point next = std::min(closesRearm, ports->NextDue());
        for (const Retired& old : retired) next = std::min(next, old.until);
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
            bool stop = false, opens = false, closes = false, paused = false, late = false;
            std::array<bool, 3> accept{}, client{};
            for (int i = 0; i < n; ++i) {
                const uint64_t tag = ready[i].data.u64;
                if (tag == kStop) stop = true;
                if (tag == kOpens) opens = true;
                if (tag == kCloses) closes = true;
                if (tag == kPaused) paused = true;
                if (tag == kRetired) late = true;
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
            if (late) {
                for (const Retired& old : retired) queue->AllowOpens(old.group.Get());
            }
            const Clock::time_point now = Clock::now();
            EndRetired(now);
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
            pollfd fds[2] = {{ports->AbortClientFd(), POLLIN, 0},
                             {reading ? queue->GroupFd(fsprotocol::Group::Main) : -1, POLLIN, 0}};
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
