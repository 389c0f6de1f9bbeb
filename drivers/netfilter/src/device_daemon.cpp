// The daemon's loop: the device socket and its clients (client_session.h), the kernel's
// packets (kernel_queue.h) and the firewall (chains.h), one turn at a time on one thread.
#include "netfilter/device_daemon.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "chains.h"
#include "client_session.h"
#include "kernel_queue.h"
#include "message_batch.h"
#include "platform/driver_daemon.h"
#include "platform/spin_policy.h"
#include "platform/unique_fd.h"

namespace netfilter {
namespace {

using platform::UniqueFd;

constexpr uint32_t kMaxFilters = 64;
constexpr size_t kMessageBatch = 64;  // messages read per system call
constexpr int kKernelTurns = 8;       // system calls reading the kernel's packets per turn

// Chains that a killed run left for a client that still reads their queue are looked at this
// often, and kept at most this long from the start: the longest silence limit of a client
// (four queue times of 2048 ms), within which a client that still judges takes a filter of
// this daemon and lets the old queue go.
constexpr std::chrono::milliseconds kLeftLookEvery{500};
constexpr std::chrono::milliseconds kLeftLimit{ClientSession::kSilentQueueTimes * 2048};

// --- looking for work without sleeping -----------------------------------------------------
//
// A query waits for each wake-up of this daemon, twice (its packet, then its verdict): in a
// run of queries the next event is looked for without sleeping (platform/spin_policy.h says
// when and how long). What the loop reads while it looks is named here.
struct BusyLook {
    // While busy, the stop, the timers, new clients and what clients with rings send through
    // their sockets are polled for at least this often.
    static constexpr std::chrono::microseconds kPollEvery{20};
    // After packets went out through a ring while the kernel's queue was empty, the look reads
    // only the rings this long: a verdict usually comes within it, and a read of the kernel's
    // queue that finds nothing is a system call the verdict would wait behind.
    static constexpr std::chrono::microseconds kVerdictWait{5};
};

}  // namespace

struct DeviceDaemon::Impl {
    DaemonOptions options;
    std::unique_ptr<PacketKernel> kernel;
    std::unique_ptr<Firewall> firewall;
    UniqueFd listener, stop;
    Turn turn;
    SessionSite site{*kernel, *firewall, turn};
    std::map<uint32_t, std::unique_ptr<ClientSession>> sessions;
    MessageBatch batch{kMessageBatch};
    std::vector<uint8_t> ringMessage = std::vector<uint8_t>(kMaxMessage);
    const std::function<void(const KernelPacket&)> route = [this](const KernelPacket& p) { Route(p); };
    bool kernelDrained = false;  // the last read of the kernel's queue emptied it
    std::chrono::steady_clock::time_point verdictDue{};
    std::chrono::steady_clock::time_point judgingDue = std::chrono::steady_clock::time_point::max();
    // The next thing that falls due in a session (ClientSession::CheckDue).
    std::chrono::steady_clock::time_point watchDue = std::chrono::steady_clock::time_point::max();
    // Packets and verdicts alike end a wait: both are on a query's path.
    platform::drivers::SpinWait spin;
    // The filters whose chains a killed run left, each with its queues, bound still: their
    // client judges what they divert (its copy of the queue's socket keeps the queue bound).
    // No session takes their numbers; each goes once its queue is free, and every one once
    // kLeftLimit has passed (leftUntil).
    ChainQueues leftChains;
    std::chrono::steady_clock::time_point leftLook = std::chrono::steady_clock::time_point::max(), leftUntil{};

    Impl(const DaemonOptions& given, std::unique_ptr<PacketKernel> k, std::unique_ptr<Firewall> f)
        : options(given), kernel(std::move(k)), firewall(std::move(f)) {
        site.queuesPerFilter = options.queuesPerFilter;
        site.log = options.log;
    }

    ~Impl() {
        for (auto& [number, session] : sessions) {
            session->Close(ClientSession::Ending::Stopping);
            Close(*session);
        }
        sessions.clear();
        if (!leftChains.empty()) {
            const std::set<uint32_t> filters = LeftFilters();
            RemoveChains(*firewall, {}, &filters, nullptr);
        }
        if (!options.socketPath.empty()) ::unlink(options.socketPath.c_str());
    }

    // --- packets ---------------------------------------------------------------------

    // A packet to the session whose queue it came from; one no session owns goes on.
    void Route(const KernelPacket& p) {
        const uint32_t per = uint32_t(options.queuesPerFilter);
        if (p.queue >= kQueueBase) {
            const uint32_t offset = p.queue - kQueueBase;
            auto it = sessions.find(offset / per);
            if (it != sessions.end() && it->second->HasQueue(offset % per)) return it->second->OnPacket(offset % per, p);
        }
        turn.verdicts.push_back({p.queue, p.id, true, false});
    }

    // Reads what the kernel queued, a batch per system call and a few batches per turn, so
    // that a steady stream of packets never starves the readers' requests (which are what
    // frees the held packets).
    bool ReadKernel(int batches) { return kernel->Read(batches, route, &kernelDrained); }

    // The end of a turn: every verdict decided, every new packet sent, then every answer.
    void FlushAll() {
        for (auto& [number, session] : sessions) session->FlushVerdicts();
        GiveVerdicts();
        if (!turn.injections.empty()) {
            std::vector<std::vector<uint8_t>> packets;
            packets.reserve(turn.injections.size());
            for (auto& injection : turn.injections) packets.push_back(std::move(injection.bytes));
            const std::vector<Injection> outcomes = kernel->Inject(packets);
            for (size_t i = 0; i < outcomes.size(); ++i) {
                const Turn::NewPacket& injection = turn.injections[i];
                auto s = sessions.find(injection.session);
                if (s != sessions.end()) s->second->Injected(injection.request, injection.ring, outcomes[i]);
            }
            turn.injections.clear();
        }
        const auto now = std::chrono::steady_clock::now();
        CheckDue(now);  // a probe goes with the turn's answers
        CheckLeft(now);
        for (auto& [number, session] : sessions) session->SendAnswers();
        if (std::exchange(turn.handedOut, false)) verdictDue = now + BusyLook::kVerdictWait;
        CheckJudging(now);
    }
    // The probes due of clients that hold handed queues, the silent ones closed, and the
    // lines that count what full queues let past.
    void CheckDue(std::chrono::steady_clock::time_point now) {
        const bool rewatch = std::exchange(turn.rewatch, false);
        if (now < watchDue && !rewatch) return;
        watchDue = std::chrono::steady_clock::time_point::max();
        for (auto& [number, session] : sessions)
            watchDue = std::min(watchDue, session->CheckDue(now));
    }
    // The doorbells for what waited in a ring while its client judged; when the next is due.
    void CheckJudging(std::chrono::steady_clock::time_point now) {
        judgingDue = std::chrono::steady_clock::time_point::max();
        for (auto& [number, session] : sessions) judgingDue = std::min(judgingDue, session->CheckJudging(now));
    }

    // --- chains a killed run left ------------------------------------------------------

    // Keeps the chains of a killed run whose queues are bound still: their client judges on.
    void KeepLeft(ChainQueues kept) {
        leftChains = std::move(kept);
        if (leftChains.empty()) return;
        const auto now = std::chrono::steady_clock::now();
        leftUntil = now + kLeftLimit;
        leftLook = now + kLeftLookEvery;
        for (const auto& [filter, queues] : leftChains)
            Log("the chains of filter " + std::to_string(filter) +
                ", which a run that was killed left, stay while its client judges what they divert");
    }
    std::set<uint32_t> LeftFilters() const {
        std::set<uint32_t> filters;
        for (const auto& [filter, queues] : leftChains) filters.insert(filter);
        return filters;
    }
    // Whether a new filter numbered `number` would share a chain's name or a queue with
    // them.
    bool LeftHolds(uint32_t number) const {
        if (leftChains.count(number)) return true;
        const uint32_t per = uint32_t(options.queuesPerFilter);
        for (const auto& [filter, queues] : leftChains)
            for (uint32_t i = 0; i < per; ++i)
                if (queues.count(uint16_t(kQueueBase + number * per + i))) return true;
        return false;
    }
    // Removes those whose queue is free now (their client let it go, having taken a filter of
    // this daemon, or ended); once kLeftLimit has passed, the rest too, with the packets that
    // wait in their queues counted: their client took no filter of this daemon in time, and
    // traffic is no longer held for it.
    void CheckLeft(std::chrono::steady_clock::time_point now) {
        if (now < leftLook) return;
        leftLook = now + kLeftLookEvery;
        const std::set<uint16_t> bound = BoundQueues().value_or(std::set<uint16_t>{});
        const auto read = [&](const std::set<uint16_t>& queues) {
            return std::any_of(queues.begin(), queues.end(), [&](uint16_t q) { return bound.count(q); });
        };
        const std::set<uint32_t> filters = LeftFilters();
        if (now >= leftUntil) {
            constexpr auto kLimitTenths = (kLeftLimit.count() + 50) / 100;
            std::vector<std::string> lines;
            for (const auto& [filter, queues] : leftChains) {
                if (!read(queues)) continue;
                const std::optional<uint64_t> waiting = kernel->Waiting(std::vector<uint16_t>(queues.begin(), queues.end()));
                lines.push_back("the chains of filter " + std::to_string(filter) +
                                ", which a run that was killed left, are taken away: its client took no filter of "
                                "this daemon within " +
                                std::to_string(kLimitTenths / 10) + "." + std::to_string(kLimitTenths % 10) + " s (" +
                                (!waiting        ? std::string("an unknown number of packets wait")
                                 : *waiting == 1 ? std::string("1 packet waits")
                                                 : std::to_string(*waiting) + " packets wait") +
                                " in its queue)");
            }
            RemoveChains(*firewall, {}, &filters, nullptr);
            for (const std::string& line : lines) Log(line);
            leftChains.clear();
        } else if (std::any_of(leftChains.begin(), leftChains.end(), [&](const auto& f) { return !read(f.second); })) {
            // The tables are read and changed (programs run) only when there is something to remove.
            ChainQueues kept;
            RemoveChains(*firewall, bound, &filters, &kept);
            leftChains = std::move(kept);
        }
        if (leftChains.empty()) leftLook = std::chrono::steady_clock::time_point::max();
    }
    void Log(const std::string& line) const {
        if (options.log) options.log(line);
    }

    // A sleep's time-out in milliseconds: until the next doorbell, probe or silence that may
    // be due, or the next look at the chains a killed run left (-1: none).
    int SleepLimit() const {
        const auto due = std::min({judgingDue, watchDue, leftLook});
        if (due == std::chrono::steady_clock::time_point::max()) return -1;
        const auto left = due - std::chrono::steady_clock::now();
        return int(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    void GiveVerdicts() {
        if (turn.verdicts.empty()) return;
        kernel->Give(turn.verdicts);
        turn.verdicts.clear();
    }

    // --- clients -----------------------------------------------------------------------

    void Accepted() {
        UniqueFd fd(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) return;
        if (!platform::drivers::PeerIsRoot(fd.Get()) || sessions.size() >= kMaxFilters) return;
        int size = 4 << 20;
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
        uint32_t number = 0;
        while (sessions.count(number) || LeftHolds(number)) ++number;
        sessions[number] = std::make_unique<ClientSession>(std::move(fd), number, site);
    }

    void Close(ClientSession& session) {
        session.RemoveChains();  // no new packets from here on
        ReadKernel(INT32_MAX);   // packets already on their way get their verdicts below
        session.FlushVerdicts();
        session.DropAll();
        GiveVerdicts();
        session.CloseQueues();
    }

    // The client's requests through its ring or, without one, its socket; whether any came.
    bool ReadRequests(ClientSession& session) {
        return session.Requests() ? session.ReadRing(ringMessage) : session.ReadSocket(batch);
    }

    // Before sleeping: every ring's reader marks itself asleep; whether a ring already
    // holds requests (then the turn goes on instead).
    bool RingsBeforeSleep() {
        bool waiting = false;
        for (auto& [number, session] : sessions)
            if (RingReader* ring = session->Requests(); ring && ring->Sleep()) waiting = true;
        return waiting;
    }
    void RingsAwake() {
        for (auto& [number, session] : sessions)
            if (RingReader* ring = session->Requests()) ring->Awake();
    }

    // Every client's requests, then the kernel's packets, read without waiting; whether any
    // came. The clients come first: a verdict found goes to the kernel at once, before
    // another read of it (and, just after packets went out, instead of it: kVerdictWait). A
    // client with rings sends through its socket only a doorbell (which the look need not
    // read: it is looking anyway) or what did not fit, which the next poll sees.
    bool ReadStraight() {
        bool any = false;
        for (auto& [number, session] : sessions) any = ReadRequests(*session) || any;
        if (any) return true;
        if (kernelDrained && std::chrono::steady_clock::now() < verdictDue) return false;
        return ReadKernel(kKernelTurns);
    }

    int Run() {
        bool served = false;  // the last turn read packets or requests
        std::chrono::steady_clock::time_point polled{};
        std::vector<pollfd> fds;
        std::vector<std::pair<ClientSession*, bool>> owners;  // session, is-timer
        for (;;) {
            fds.clear();
            owners.clear();
            fds.push_back({stop.Get(), POLLIN, 0});
            fds.push_back({listener.Get(), POLLIN, 0});
            fds.push_back({kernel->Fd(), POLLIN, 0});
            for (auto& [number, session] : sessions) {
                fds.push_back({session->Socket(), POLLIN, 0});
                owners.emplace_back(session.get(), false);
                if (session->Started()) {
                    fds.push_back({session->Timer(), POLLIN, 0});
                    owners.emplace_back(session.get(), true);
                }
            }
            // After a turn with work, in a run, the next is looked for without sleeping. The
            // look reads the kernel's queue and the clients' rings or sockets straight, a
            // system call less on a query's path than a poll before each read. A turn begins
            // with a poll unless the last one was less than kPollEvery ago (a query's verdict
            // often comes while that poll would still run), so a steady stream starves
            // neither the stop, the timers nor new clients.
            int ready = 0;
            bool read = false;  // the look read packets or requests itself
            if (const auto now = std::chrono::steady_clock::now(); served && now < spin.LookEnd()) {
                if (now - polled >= BusyLook::kPollEvery) {
                    ready = ::poll(fds.data(), fds.size(), 0);
                    polled = now;
                }
                if (ready == 0) read = spin.Look([&] { return ReadStraight(); });
            }
            served = read;
            if (!read) {
                if (ready == 0) {
                    // The clients' rings ring the doorbell only for a reader that said it sleeps.
                    ready = ::poll(fds.data(), fds.size(), RingsBeforeSleep() ? 0 : SleepLimit());
                    RingsAwake();
                    polled = std::chrono::steady_clock::now();
                }
                if (ready < 0) {
                    if (errno == EINTR) continue;
                    return errno;
                }
                if (fds[0].revents) return 0;
                if (fds[2].revents) served = ReadKernel(kKernelTurns);
                if (fds[1].revents) Accepted();
                for (size_t i = 3; i < fds.size(); ++i) {
                    if (!fds[i].revents) continue;
                    auto [session, isTimer] = owners[i - 3];
                    if (isTimer) session->OnTimer();
                    else if (session->ReadSocket(batch)) served = true;
                }
                for (auto& [number, session] : sessions)
                    if (session->ReadRing(ringMessage)) served = true;
            }
            if (served) spin.Came();
            FlushAll();
            bool closed = false;
            for (auto it = sessions.begin(); it != sessions.end();) {
                if (it->second->Closing()) {
                    Close(*it->second);
                    it = sessions.erase(it);
                    closed = true;
                } else {
                    ++it;
                }
            }
            // A close reads what the kernel had on its way, for every filter: what that
            // decided leaves now, not with whatever wakes the loop next.
            if (closed) FlushAll();
            if (served) spin.Idle();
        }
    }
};

DeviceDaemon::DeviceDaemon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DeviceDaemon::~DeviceDaemon() = default;

std::unique_ptr<DeviceDaemon> DeviceDaemon::Create(const DaemonOptions& given, std::string* error,
                                                   bool* unavailable) {
    *unavailable = false;
    DaemonOptions options = given;
    if (options.socketPath.empty()) options.socketPath = DevicePath();
    if (options.queuesPerFilter < 1 || options.queuesPerFilter > 16) {
        *error = "queues per filter must be 1 to 16";
        return nullptr;
    }
    auto kernel = OpenKernel(error, unavailable);
    if (!kernel) return nullptr;
    auto firewall = SystemFirewall();
    // What an earlier run left goes, but the chains of a client that still judges their queue.
    ChainQueues left;
    if (RemoveChains(*firewall, BoundQueues().value_or(std::set<uint16_t>{}), nullptr, &left) != 0) {
        *unavailable = true;
        *error = "the chains of an earlier run cannot be removed (iptables)";
        return nullptr;
    }
    auto impl = std::make_unique<Impl>(options, std::move(kernel), std::move(firewall));
    impl->KeepLeft(std::move(left));
    auto fail = [&](const std::string& what) {
        *error = what + ": " + std::strerror(errno);
        return nullptr;
    };
    impl->stop.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    impl->listener.Reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!impl->stop || !impl->listener) return fail("sockets cannot be made");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = impl->options.socketPath;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return fail("socket path");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(impl->listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail("the device socket cannot be bound");
    ::chmod(path.c_str(), 0600);
    if (::listen(impl->listener.Get(), 16) != 0) return fail("the device socket cannot listen");
    return std::unique_ptr<DeviceDaemon>(new DeviceDaemon(std::move(impl)));
}

int DeviceDaemon::Run() { return impl_->Run(); }

void DeviceDaemon::Stop() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t rc = ::write(impl_->stop.Get(), &one, sizeof one);
}

}  // namespace netfilter
