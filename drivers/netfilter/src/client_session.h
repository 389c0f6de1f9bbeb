// One client of the device: its connection (the socket, and the message rings once it asks
// for them), its filter (program, parameters, chains and kernel queues) and the packets its
// program diverted (held_packets.h).
//
// Requests come in by the batch, from the socket or the ring, and are answered the way they
// came; the answers of a turn leave together at its end (SendAnswers). The session reaches
// the kernel and the firewall only through the roles of SessionSite, so that its logic runs
// in tests over a socket pair with a fake kernel and firewall.
//
// Not thread-safe: the daemon's loop drives every session.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chains.h"
#include "held_packets.h"
#include "kernel_queue.h"
#include "message_batch.h"
#include "netfilter/filter_program.h"
#include "netfilter/protocol.h"
#include "netfilter/rings.h"
#include "platform/peer_watch.h"
#include "platform/unique_fd.h"

namespace netfilter {

// What one turn of the loop gathers for the kernel, given at its end.
struct Turn {
    std::vector<KernelVerdict> verdicts;  // in the order decided (drops at once, accepts at the end)
    struct NewPacket {
        uint32_t session = 0;
        uint32_t request = 0;  // answered when not 0
        bool ring = false;     // the request came through the ring
        std::vector<uint8_t> bytes;
    };
    std::vector<NewPacket> injections;
    bool handedOut = false;  // packets went out through a ring
    bool rewatch = false;    // a session has something new that falls due (CheckDue)
};

// What the daemon gives its sessions.
struct SessionSite {
    PacketKernel& kernel;
    Firewall& firewall;
    Turn& turn;
    int queuesPerFilter = 1;
    uint32_t sequence = 0;  // makes priorities distinct
    // The daemon's log: a line for each take-back and each packet let through unjudged.
    std::function<void(std::string_view)> log = {};
};

class ClientSession final : private PacketVerdicts {
public:
    using Clock = std::chrono::steady_clock;
    // How long a message may wait in the ring while the client's reading thread judges,
    // before the doorbell wakes another of its threads: a judgement usually ends well within
    // it (and then costs no wake-up), a slow one holds up what came behind it no longer.
    static constexpr std::chrono::microseconds kJudgingWait{1000};
    // A client that holds a handed queue is silent, and taken back, once it has answered
    // nothing for this many queue times, and never sooner than kSilentAtLeast (a loaded
    // machine may keep a client from running for a moment); it is probed every half of that,
    // so that it has at least half the limit to answer (platform/peer_watch.h).
    static constexpr int kSilentQueueTimes = 4;
    static constexpr std::chrono::milliseconds kSilentAtLeast{2000};

    // Why a session closes, for the line that counts what its close let through.
    enum class Ending { None, Went, Broke, Deaf, Silent, Stopping };

    ClientSession(platform::UniqueFd socket, uint32_t number, SessionSite& site);
    ~ClientSession() override;
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    uint32_t Number() const { return number_; }
    int Socket() const { return socket_.Get(); }
    int Timer() const { return timer_.Get(); }
    bool Started() const { return started_; }
    // The client went, broke the protocol, stopped reading its answers or answered nothing
    // for its silence limit: the loop closes it.
    bool Closing() const { return closing_; }
    // The session closes for this reason (the first one given stands).
    void Close(Ending why);
    // The ring of its requests, once it has rings (the loop marks it before sleeping).
    RingReader* Requests() { return rings_ ? &rings_->FromClient() : nullptr; }

    // Reads the requests on the socket (a batch per system call, a bounded number of them) and
    // serves them; whether any came.
    bool ReadSocket(MessageBatch& batch);
    // The same for the requests in the ring; `scratch` holds kMaxMessage bytes.
    bool ReadRing(std::vector<uint8_t>& scratch);

    // Whether the session owns queue `index` of its filter, and a packet read from it.
    bool HasQueue(size_t index) const { return index < queues_.size(); }
    void OnPacket(size_t index, const KernelPacket& packet);
    // The queue-time timer fired.
    void OnTimer();

    // The end of a turn: the accepts decided go to the turn; then, after the kernel took the
    // turn's verdicts and new packets, the outcome of each new packet; then the answers.
    void FlushVerdicts();
    void Injected(uint32_t request, bool ring, Injection outcome);
    void SendAnswers();
    // Rings the doorbell for what waited in the ring kJudgingWait while the client's reader
    // judged; when the next look is due (Clock::time_point::max() when none is).
    Clock::time_point CheckJudging(Clock::time_point now);
    // What falls due with time: the watch of a client that holds a handed queue (its pending
    // PROBE answered when a probe is due, a client that stayed silent closed: Ending::Silent),
    // and the line that counts what its own queues let past while full (at most one a
    // second); when the next look is due (Clock::time_point::max() when none is).
    Clock::time_point CheckDue(Clock::time_point now);
    // Between lines that count what a full queue let past.
    static constexpr std::chrono::seconds kShortageLineEvery{1};

    // Closing, in the loop's order: no new packets (the chains go), then, once what was on its
    // way was read, every packet dropped, then the kernel queues closed, or a handed queue
    // taken back with what it still held let through; the log counts what went unjudged.
    void RemoveChains();
    void DropAll();
    void CloseQueues();

private:
    struct Read {
        uint32_t id, room;
        bool ring;  // answered the way it came
    };

    void Accept(const Packet& packet) override;
    void Drop(const Packet& packet) override;

    void OnMessage(std::span<const uint8_t> message, bool truncated);
    void OnRequest(const Request& r);
    Status StartFilter(const Request& r);
    void Inject(const Request& r);
    void OpenRings(const Request& r);
    void TakeQueue(const Request& r);
    void OpenSender(const Request& r);
    void Probe(const Request& r);
    void WatchLimits();
    // The line of a close that let `count` packets through unjudged (none: unknown).
    void Report(std::optional<uint64_t> count);
    // The line for what its own queues let past while full, when there is any.
    void ReportShortage(Clock::time_point now);
    // Something came from the client: a watched one has answered.
    void Heard();
    bool AnswerWith(const Request& r, int descriptor);
    std::vector<uint16_t> QueueNumbers() const;
    void ServiceReads();
    // The queue-time timer runs only while a packet waits or is held: an idle filter is
    // never woken.
    void ArmTimer();

    void AnswerVia(bool ring, uint32_t id, Status status, uint32_t count = 0,
                   const std::array<uint8_t, kAddressSize>& address = {}, std::span<const uint8_t> data = {});
    void Answer(uint32_t id, Status status, uint32_t count = 0, const std::array<uint8_t, kAddressSize>& address = {},
                std::span<const uint8_t> data = {});
    // The answer of a SEND, DISCARD or VERDICT, unless its request id is 0: a reader that
    // does not wait for them (the packet threads) is spared a message per packet.
    void Reply(const Request& r, Status status, uint32_t count = 0);

    platform::UniqueFd socket_;
    uint32_t number_;
    SessionSite& site_;
    platform::UniqueFd timer_;
    bool timerArmed_ = false;
    uint8_t layerSet_ = 0, layer_ = 0;
    uint64_t flagsSet_ = 0, flags_ = 0;
    uint32_t prioritySet_ = 0, priority_ = 0;
    uint32_t queueLength_ = 1024;
    uint32_t queueTime_ = 512;
    bool started_ = false;
    bool closing_ = false;
    std::vector<Instruction> program_;
    FilterChains chains_;
    std::vector<QueueVerdicts> queues_;  // one per kernel queue of the filter
    // The queues' own socket once the client took them (TAKE_QUEUE): their packets never
    // reach the daemon, which only takes the queues back at the close.
    platform::UniqueFd handed_;
    // Its client is watched while it holds them, and its PROBE waits here for the next probe.
    platform::drivers::PeerWatch watch_{kSilentAtLeast / 2, kSilentAtLeast};
    struct PendingProbe {
        bool pending = false;
        uint32_t id = 0;
        bool ring = false;
    } probe_;
    Ending ending_ = Ending::None;
    Clock::duration silence_{};  // how long a silent client had answered nothing
    uint64_t unjudged_ = 0;      // packets of its own queues accepted unjudged as it closed
    uint64_t shortage_ = 0;      // packets its own full queues let past, not yet in the log
    Clock::time_point shortageLine_{};  // the last line that counted them
    uint32_t epoch_ = 0;
    HeldPackets packets_{*this};
    std::deque<Read> reads_;  // pending RECVs
    MessageWriter outbox_;    // answers of this turn, sent together
    // Once the client asked for them. A request is answered the way it came: a client waiting
    // on the socket alone still gets its answers there.
    std::unique_ptr<SharedRings> rings_;
    MessageWriter ringOutbox_;
    bool fromRing_ = false;  // the request at hand came through the ring
    struct LeftWaiting {
        bool armed = false;
        uint64_t until = 0;  // taken once the reader's position reaches it
        Clock::time_point due{};
    } left_;  // a message put while the reader judged
};

}  // namespace netfilter
