// The packet threads' ports over the kernel queue the network filter handed over: the
// threads read the packets from the kernel and answer it themselves, so a packet wakes one
// thread of this service and none of the daemon's.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "netfilter/handed_queue.h"
#include "platform/spin_policy.h"
#include "velnor/webfilter/device_client.h"
#include "packet_headers.h"

namespace Velnor::NetFilter {

namespace {

// A packet a port hands its thread: the kernel's name for it and its own copy of the bytes
// (the queue's read buffer is the next reader's).
struct Taken {
    netfilter::QueuedPacket packet;
    uint64_t connection = 0;  // a TCP connection's key, 0 for other packets
    std::vector<uint8_t> bytes;
};

// The same key for every segment of one outbound IPv4 TCP connection (the only ones the
// service reads in order); a collision only makes two connections wait for each other.
uint64_t ConnectionKey(std::span<const uint8_t> bytes) {
    const PacketHeaders h = ParsePacket(bytes.data(), bytes.size());
    if (!h.ipv4 || !h.tcp) return 0;
    const uint64_t addresses = uint64_t(Read32(h.ipv4 + 12)) << 32 | Read32(h.ipv4 + 16);
    return (addresses * 0x9E3779B97F4A7C15ull ^ Read32(h.tcp)) | 1;
}

enum WaitEvent : uint32_t { kOnQueue = 1, kHandedOn = 2, kEnded = 3, kTicked = 4, kOnHandle = 5 };
constexpr uint32_t kQueueEvents = EPOLLIN | EPOLLET | EPOLLONESHOT;

// While packets come in a run, a timer wakes a sleeping port this often: a check that the
// lead kept through (LetOthersRead) and that still runs at the next tick no longer holds the
// queue, the woken port reads on. Most checks end in microseconds; a timer per check would
// cost more than the wake-up it saves (each setting of it leaves the virtual machine here).
constexpr auto kTick = std::chrono::milliseconds(1);

// A port that goes to sleep takes what the handle brought (the daemon's probes): while the
// ports keep one another busy and none has slept for this long, a port that comes for
// packets reads the handle instead. The daemon gives at least a second to answer a probe.
constexpr auto kHandleEvery = std::chrono::milliseconds(250);

// The coarse monotonic clock (no system call, no counter read): enough for kHandleEvery.
int64_t CoarseNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void Signal(int eventFd) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t rc = ::write(eventFd, &one, sizeof one);
}

struct QueueShared {
    explicit QueueShared(platform::UniqueFd socket) : queue(std::move(socket)) {}

    netfilter::HandedQueue queue;  // its reads and decisions under `lock`
    std::mutex lock;
    // Verdict messages made and not yet written, in the order made (under `lock`), and
    // whether a port writes them: the one that finds nobody writing writes them all, those
    // others add meanwhile too, without the lock, so that the others read and decide while
    // the write re-injects the accepted packets through the network stack in its time.
    std::vector<uint8_t> outbox;
    bool sending = false;
    // The device: its hangup ends the ports, and the new packets the sender cannot take go
    // through it. The sender: the daemon's raw IPv4 socket for new packets, when it gave one.
    int handle = -1;
    platform::UniqueFd sender;
    // The daemon's probes come on the handle: a sleeping port that it wakes answers them, or,
    // once no port has gone to sleep for kHandleEvery (handleDue, CoarseNow's time), one
    // that comes for packets.
    std::unique_ptr<ProbeAnswerer> probes;
    std::atomic<int64_t> handleDue{0};
    // The handle ended while the queue stayed bound to this socket (its daemon was killed):
    // the ports judge on, and the handle is no longer watched.
    std::atomic<bool> deviceGone{false};
    platform::drivers::SpinWait spin;
    // One port reads at a time; the others sleep on `waits`: `handOn` edge-triggered, so
    // each hand-on wakes one of them; `ended` level-triggered, so every port wakes and ends;
    // the device's handle edge-triggered, so a probe wakes one of them, which reads it and,
    // at the handle's end, writes `ended`; the queue's socket one-shot (kQueueEvents): an arrival
    // wakes one sleeper, and no other arrival wakes anyone until a port watches the queue again
    // (Watch), as it gives the lead up with nothing to read. Arrivals while a port leads
    // (judging too) are that port's to read: a wake for them would find them taken. `ticks`
    // (edge-triggered) wakes one of them at each tick while a run lasts (kTick).
    std::atomic<bool> led{false};
    std::atomic<bool> closed{false};
    // A port that woke while another led: what woke it may have come after the leader's last
    // read, so the leader reads once more before it sleeps (the wake is spent).
    std::atomic<bool> missed{false};
    // The queue's one-shot watch is armed and no wait has taken its wake-up yet: arming it
    // again changes nothing, so a port that gave the lead up for a check does not arm it a
    // second time before it sleeps (a system call per query that comes alone). Set before
    // the arming, cleared by the port that the wake-up reaches, which is awake then and
    // reads or tells the leader (missed): set while disarmed, someone is up to read.
    std::atomic<bool> armed{true};
    // The leading port while it checks with the lead kept (LetOthersRead), else null; a port
    // that a tick wakes takes the lead from it by taking this, when the check is the one
    // that ran at the tick before (`checks` counts them, `seen` is the count a tick saw).
    std::atomic<const void*> lender{nullptr};
    std::atomic<uint64_t> checks{0}, seen{0};
    bool ticking = false;  // the leading port's: `ticks` runs
    platform::UniqueFd waits, handOn, ended, ticks;
    // A TCP connection's segments are judged one at a time and in order, as the daemon hands
    // them out on its own path: the segments that come while one is judged wait here for the
    // port that judges it.
    std::unordered_map<uint64_t, std::deque<Taken>> judged;
};

class QueuePort final : public PacketPort {
  public:
    explicit QueuePort(std::shared_ptr<QueueShared> shared) : shared_(std::move(shared)) {}

    // Everything one read brought, whatever `max`: each wake drains what waits.
    bool Receive(std::vector<ReceivedPacket>& packets, size_t) override {
        CheckEnded();
        HearHandleWhenDue();
        if (!decided_.empty()) {
            // Verdicts of the last packets that no Flush told: told before their place goes.
            std::lock_guard hold(shared_->lock);
            Apply();
        }
        for (;;) {
            if (shared_->closed.load()) {
                StopTicking();
                GiveUp();
                errno = ECANCELED;
                return false;
            }
            count_ = 0;
            TakeWaitingSegments();
            if (count_ > 0) return Hand(packets);
            if (!leading_ && !TakeLead()) {
                shared_->missed.store(true);
                if (!shared_->led.load()) continue;  // the leader gave up meanwhile
                Wait();
                continue;
            }
            const int got = Fetch();
            if (got < 0) {
                const int error = errno;
                GiveUp();
                errno = error;
                return false;
            }
            if (got > 0) {
                // A burst: another thread reads on while this one judges, so that several
                // judge it at once. One packet at a time, this thread reads on itself.
                if (count_ > 1 && GiveUp()) Signal(shared_->handOn.Get());
                return Hand(packets);
            }
            // Nothing came: sleep until something does. What comes after a read that
            // emptied the queue wakes a sleeper, this one or one that tells it (missed).
            StopTicking();
            GiveUp();
            if (!shared_->missed.exchange(false)) {
                Watch();
                Wait();
            }
        }
    }

    void Pass(ReceivedPacket& p) override { Decide(p, true); }
    void Drop(ReceivedPacket& p) override { Decide(p, false); }

    // The daemon leaves the address record unused for new packets: they go where their
    // destination lies, as from the sender.
    void Send(const uint8_t* packet, uint32_t length, const NetFilterAddress& address) override {
        CheckEnded();
        if (!shared_->sender || length < 20 || packet[0] >> 4 != 4)
            return Queue(netfilter::ControlCode::Send, packet, length, address);
        if (raw_.size() <= rawCount_) raw_.resize(rawCount_ + 1);
        raw_[rawCount_++].assign(packet, packet + length);
    }
    void Discard(const uint8_t* packet, uint32_t length, const NetFilterAddress& address) override {
        CheckEnded();
        Queue(netfilter::ControlCode::Discard, packet, length, address);
    }

    void Flush() override {
        CheckEnded();
        {
            std::unique_lock hold(shared_->lock);
            Apply();
            shared_->queue.Decided(shared_->outbox);
            if (!shared_->sending) SendOutbox(hold);
        }
        SendRequests(shared_->handle, outgoing_, 0);
        outgoing_.Clear();
        if (rawCount_ > 0) {
            // A packet the kernel refuses is lost, as a SEND's would be.
            std::vector<std::span<const uint8_t>> packets(raw_.begin(), raw_.begin() + long(rawCount_));
            std::vector<int> errors(rawCount_);
            netfilter::SendRaw(shared_->sender.Get(), packets, errors);
            rawCount_ = 0;
        }
    }

    // A judgement that may take long. Packets that wait already go to another port at once,
    // and so do those that come meanwhile after a sleep (an isolated packet: a sleeper wakes
    // for the next) or during the check of a URL, which a sender may make last (its length
    // is theirs). For a name in a run the lead is kept through the check: what comes
    // meanwhile is this port's to read after it, unless the check still runs at the second
    // tick (kTick), when the port the tick wakes reads on. Giving the lead up for every check
    // would wake a thread for each packet of a run, while most checks end in microseconds.
    void LetOthersRead(bool bounded) override {
        if (!decided_.empty()) {
            // What this port decided before the check goes with the next port's verdicts,
            // unless another port holds the lock: then at this port's Flush (a wait for the
            // lock per check would cost more than the decisions it tells early).
            std::unique_lock hold(shared_->lock, std::try_to_lock);
            if (hold) Apply();
        }
        if (!leading_ || lending_) return;
        const bool waiting = !drained_ || shared_->missed.exchange(false);
        if (waiting || !run_ || !bounded) {
            GiveUp();
            if (waiting) Signal(shared_->handOn.Get());
            else Watch();
            return;
        }
        // The ticks run before the check is told: from then on another port may lead.
        if (!std::exchange(shared_->ticking, true)) SetTicks(kTick);
        lending_ = true;
        shared_->checks.fetch_add(1);
        shared_->lender.store(this);
    }

    void Close() override {
        shared_->closed.store(true);
        Signal(shared_->ended.Get());
    }

    // A table that cannot be read tells nothing: the ports judge on rather than let the
    // queue's packets go unjudged, and a queue that was taken back only brings nothing.
    bool HoldsQueue() const override {
        const auto queues = netfilter::QueuesBoundTo(shared_->queue.Fd());
        return !queues || !queues->empty();
    }
    uint64_t QueueWaiting() const override {
        uint64_t waiting = 0;
        if (const auto queues = netfilter::QueuesBoundTo(shared_->queue.Fd()))
            for (const auto& [number, count] : *queues) waiting += count;
        return waiting;
    }
    std::optional<uint64_t> LetQueueGo() override {
        const auto queues = netfilter::QueuesBoundTo(shared_->queue.Fd());
        if (!queues) return std::nullopt;
        std::vector<uint16_t> numbers;
        for (const auto& [number, count] : *queues) numbers.push_back(number);
        return netfilter::TakeBackQueues(shared_->queue.Fd(), numbers);
    }

  private:
    bool TakeLead() {
        if (shared_->led.exchange(true)) return false;
        leading_ = true;
        return true;
    }
    bool GiveUp() {
        if (!leading_) return false;
        leading_ = false;
        shared_->led.store(false);
        return true;
    }
    // The end of a check begun with the lead kept (the port's next call after it): the lead
    // is still this port's, with whatever came meanwhile to read, or another port took it.
    void CheckEnded() {
        if (!std::exchange(lending_, false)) return;
        const void* self = this;
        if (shared_->lender.compare_exchange_strong(self, nullptr)) drained_ = false;
        else leading_ = false;  // the port that took it holds `led` now
    }
    // The run is over: the ticks stop. Only the leading port sets them, so that one that
    // stops them never undoes a start of another.
    void StopTicking() {
        if (leading_ && std::exchange(shared_->ticking, false)) SetTicks(std::chrono::milliseconds(0));
    }
    void SetTicks(std::chrono::nanoseconds every) {
        itimerspec at{};
        at.it_value.tv_sec = at.it_interval.tv_sec = long(every.count() / 1000000000);
        at.it_value.tv_nsec = at.it_interval.tv_nsec = long(every.count() % 1000000000);
        ::timerfd_settime(shared_->ticks.Get(), 0, &at, nullptr);
    }
    // At a tick: whether the check that ran at the tick before still runs, its port then no
    // longer leading and this one leading instead.
    bool TookLastingCheck() {
        // A timer of intervals is set again only once its expiry is read.
        uint64_t expired;
        [[maybe_unused]] ssize_t rc = ::read(shared_->ticks.Get(), &expired, sizeof expired);
        const uint64_t check = shared_->checks.load();
        if (shared_->lender.load() == nullptr || shared_->seen.exchange(check) != check) return false;
        if (shared_->lender.exchange(nullptr) == nullptr) return false;
        leading_ = true;  // `led` stays set: the lead passes from the checking port to this one
        return true;
    }
    // Writes the verdicts that wait, and those that come meanwhile, in the order made. Called
    // under the lock with nobody writing; returns under it.
    void SendOutbox(std::unique_lock<std::mutex>& hold) {
        shared_->sending = true;
        while (!shared_->outbox.empty()) {
            std::swap(shared_->outbox, sending_);
            hold.unlock();
            shared_->queue.Send(sending_);
            hold.lock();
        }
        shared_->sending = false;
    }
    // Reads the handle (the daemon's probes, its end) when a busy stretch kept every port from
    // sleeping for kHandleEvery: a sleep takes whatever the handle brought meanwhile, since its
    // events stay ready (edge-triggered) until a wait takes them. One look per stretch, by
    // whichever port comes first.
    void HearHandleWhenDue() {
        const int64_t now = CoarseNow();
        int64_t due = shared_->handleDue.load(std::memory_order_relaxed);
        if (now < due) return;
        const int64_t next = now + std::chrono::nanoseconds(kHandleEvery).count();
        if (shared_->handleDue.compare_exchange_strong(due, next, std::memory_order_relaxed))
            HearHandle();
    }
    // The probes answered. At the handle's end every port ends, unless the queue stays bound
    // to them: its daemon was killed, and nobody but these ports judges what its chains divert
    // until a new daemon's filter takes over.
    void HearHandle() {
        if (shared_->deviceGone.load() || shared_->probes->Answer()) return;
        if (HoldsQueue()) {
            if (!shared_->deviceGone.exchange(true))
                ::epoll_ctl(shared_->waits.Get(), EPOLL_CTL_DEL, shared_->handle, nullptr);
            return;
        }
        shared_->closed.store(true);
        Signal(shared_->ended.Get());
    }

    // Lets the queue's next arrival wake a sleeper (at once when packets wait already).
    void Watch() {
        if (shared_->armed.exchange(true)) return;
        epoll_event event{};
        event.events = kQueueEvents;
        event.data.u32 = kOnQueue;
        ::epoll_ctl(shared_->waits.Get(), EPOLL_CTL_MOD, shared_->queue.Fd(), &event);
    }
    void Wait() {
        // What woke it is news its last read cannot have seen.
        drained_ = false;
        // A tick alone, with no check lasting, is no news: sleep on.
        for (bool news = false; !news;) {
            epoll_event events[5];
            const int got = ::epoll_wait(shared_->waits.Get(), events, 5, -1);
            // This wait took what had come on the handle: no port need read it for a while.
            shared_->handleDue.store(CoarseNow() + std::chrono::nanoseconds(kHandleEvery).count(),
                                     std::memory_order_relaxed);
            news = got <= 0;
            for (int i = 0; i < got; ++i) {
                const uint32_t event = events[i].data.u32;
                if (event == kOnQueue) shared_->armed.store(false);
                if (event == kEnded) shared_->closed.store(true);
                // A probe answered is no news for the packets: sleep on, unless it was the end.
                if (event == kOnHandle) {
                    HearHandle();
                    news = news || shared_->closed.load();
                    continue;
                }
                if (event != kTicked || TookLastingCheck()) news = true;
            }
        }
    }

    // What came, looking for it a while after a batch in a run (platform/spin_policy.h): the
    // packets kept, -1 when the socket failed.
    int Fetch() {
        int read = 0;
        auto look = [&] { return (read = ReadQueue()) != 0; };
        const bool hot = std::exchange(hot_, false);
        if (hot) shared_->spin.Idle();
        // Right after a read that emptied the queue only a look reads again: what came since
        // wakes the wait (unless the lead was kept through a check: then drained_ is unset).
        const bool now = !(hot && drained_) && look();
        if (!now && !(hot && shared_->spin.Look(look))) return 0;
        if (read < 0) return -1;
        shared_->spin.Came();
        run_ = hot;
        return int(count_);
    }

    // One read of the queue, all of it kept but the segments of a connection whose earlier
    // segment is being judged, which wait for the port that judges it. The packets read, -1
    // when the socket failed.
    int ReadQueue() {
        // This read takes whatever a port woke for and left missed: a mark left standing
        // would wake a thread for nothing at the next engine check.
        shared_->missed.store(false);
        // Only the lead reads: the system call goes without the lock, which the others'
        // verdicts need; the packets take their places in their queues under it.
        if (shared_->queue.Receive() < 0) return -1;
        drained_ = shared_->queue.Drained();
        std::lock_guard hold(shared_->lock);
        read_.clear();
        shared_->queue.Take(read_);
        for (const netfilter::QueuedPacket& p : read_) {
            const uint64_t connection = ConnectionKey(p.bytes);
            if (connection != 0) {
                auto [it, first] = shared_->judged.try_emplace(connection);
                if (!first) {
                    Taken& waiting = it->second.emplace_back();
                    waiting.packet = p;
                    waiting.connection = connection;
                    waiting.bytes.assign(p.bytes.begin(), p.bytes.end());
                    continue;
                }
            }
            Keep(p, connection);
        }
        return int(read_.size());
    }

    void Keep(const netfilter::QueuedPacket& p, uint64_t connection) {
        if (taken_.size() <= count_) taken_.resize(count_ + 1);
        Taken& t = taken_[count_++];
        t.packet = p;
        t.connection = connection;
        t.bytes.assign(p.bytes.begin(), p.bytes.end());
    }

    // The next segment of each connection this port judged last, before anything new.
    void TakeWaitingSegments() {
        if (finished_.empty()) return;
        std::lock_guard hold(shared_->lock);
        for (uint64_t connection : finished_) {
            auto it = shared_->judged.find(connection);
            if (it == shared_->judged.end()) continue;
            if (it->second.empty()) {
                shared_->judged.erase(it);
                continue;
            }
            if (taken_.size() <= count_) taken_.resize(count_ + 1);
            taken_[count_++] = std::move(it->second.front());
            it->second.pop_front();
        }
        finished_.clear();
    }

    bool Hand(std::vector<ReceivedPacket>& packets) {
        for (size_t i = 0; i < count_; ++i) {
            Taken& t = taken_[i];
            ReceivedPacket r;
            r.bytes = t.bytes.data();
            r.length = uint32_t(t.bytes.size());
            r.address.interfaceIndex = t.packet.address.interfaceIndex;
            r.address.direction = t.packet.address.direction;
            r.id = uint32_t(i + 1);
            packets.push_back(r);
        }
        hot_ = true;
        return true;
    }

    // A verdict is noted here and told to the queue at the next Flush, with the others of
    // the batch under one hold of the lock; till then its packet counts as undecided, so no
    // batch accept of another port covers it.
    void Decide(ReceivedPacket& p, bool pass) {
        CheckEnded();
        if (p.id == 0 || p.id > count_) return;
        decided_.push_back({p.id - 1, pass});
        p.id = 0;  // a verdict once
    }

    // Tells the queue the verdicts noted since the last call. Called under the lock.
    void Apply() {
        for (const auto& [index, pass] : decided_) {
            const Taken& t = taken_[index];
            if (pass) shared_->queue.Accept(t.packet);
            else shared_->queue.Drop(t.packet);
            if (t.connection != 0) {
                auto it = shared_->judged.find(t.connection);
                if (it != shared_->judged.end() && it->second.empty()) shared_->judged.erase(it);
                else if (it != shared_->judged.end()) finished_.push_back(t.connection);
            }
        }
        decided_.clear();
    }

    void Queue(netfilter::ControlCode code, const uint8_t* packet, uint32_t length, const NetFilterAddress& address) {
        // The argument names the address record on the wire protocol; it is no pointer there.
        const auto header = netfilter::EncodeHeader({netfilter::kHeaderMagic, netfilter::kHeaderVersion, 0, 1});
        const auto record = netfilter::EncodeAddress({address.interfaceIndex, address.subInterfaceIndex, address.direction});
        outgoing_.AddRequest(uint32_t(code), 0, length, header, record, std::span(packet, length));
    }

    std::shared_ptr<QueueShared> shared_;
    bool leading_ = false;
    bool hot_ = false;
    // This port's last read emptied the queue, and it has neither slept nor kept the lead
    // through a check since (what came meanwhile then woke nobody).
    bool drained_ = false;
    bool lending_ = false;  // it checks with the lead kept (LetOthersRead), till its next call
    bool run_ = false;      // its packets came in a run: found by a look right after a batch
    std::vector<netfilter::QueuedPacket> read_;
    std::vector<Taken> taken_;  // the packets of the last Receive, named 1 to count_
    size_t count_ = 0;
    std::vector<uint64_t> finished_;  // connections whose segment this port decided
    std::vector<std::pair<size_t, bool>> decided_;  // taken_ index, pass: not yet told the queue
    std::vector<uint8_t> sending_;  // verdict messages this port writes (SendOutbox)
    netfilter::MessageWriter outgoing_{1024};
    std::vector<std::vector<uint8_t>> raw_;  // new packets for the sender, the first rawCount_
    size_t rawCount_ = 0;
};

}  // namespace

std::vector<std::unique_ptr<PacketPort>> OpenQueuePorts(platform::UniqueFd queue, int handle, size_t count) {
    auto shared = std::make_shared<QueueShared>(std::move(queue));
    shared->handle = handle;
    shared->sender.Reset(OpenSender(handle));
    shared->waits.Reset(::epoll_create1(EPOLL_CLOEXEC));
    shared->handOn.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    shared->ended.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    shared->ticks.Reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    shared->probes = std::make_unique<ProbeAnswerer>(handle);
    if (!shared->waits || !shared->handOn || !shared->ended || !shared->ticks) return {};
    for (auto [fd, events, tag] :
         {std::tuple{shared->queue.Fd(), kQueueEvents, kOnQueue},
          std::tuple{shared->handOn.Get(), uint32_t(EPOLLIN | EPOLLET), kHandedOn},
          std::tuple{shared->ended.Get(), uint32_t(EPOLLIN), kEnded},
          std::tuple{shared->ticks.Get(), uint32_t(EPOLLIN | EPOLLET), kTicked},
          std::tuple{handle, uint32_t(EPOLLIN | EPOLLRDHUP | EPOLLET), kOnHandle}}) {
        epoll_event event{};
        event.events = events;
        event.data.u32 = tag;
        if (::epoll_ctl(shared->waits.Get(), EPOLL_CTL_ADD, fd, &event) != 0) return {};
    }
    // From here the daemon watches the ports: a client that holds a handed queue and answers
    // nothing is taken back.
    if (!shared->probes->Start()) return {};
    std::vector<std::unique_ptr<PacketPort>> ports;
    for (size_t i = 0; i < count; ++i) ports.push_back(std::make_unique<QueuePort>(shared));
    return ports;
}

}  // namespace Velnor::NetFilter
