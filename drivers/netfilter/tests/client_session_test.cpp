// One client's session over a socket pair, with a stand-in kernel and firewall (no root):
// starting a filter opens its queues and installs its chains, or leaves nothing; a diverted
// packet goes to a read and comes back named the way the read came (by the read's id through
// the ring, by its bytes through the socket); and the turn's verdicts reach the kernel.
#include "client_session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "netfilter/device_daemon.h"
#include "platform/driver_daemon.h"
#include "support/fake_kernel.h"
#include "support/programs.h"

namespace netfilter {
namespace {

using netfilter_testing::FakeFirewall;
using netfilter_testing::FakeKernel;

// Outbound IPv4 UDP from 198.18.0.1:40000 to 198.18.0.2 at `port`.
std::vector<uint8_t> Datagram(const std::string& payload, uint16_t port = 53) {
    std::vector<uint8_t> b(28, 0);
    b[0] = 0x45, b[8] = 64, b[9] = 17;
    b[12] = 198, b[13] = 18, b[15] = 1, b[16] = 198, b[17] = 18, b[19] = 2;
    b[20] = 40000 >> 8, b[21] = 40000 & 0xFF, b[22] = uint8_t(port >> 8), b[23] = uint8_t(port);
    b[25] = uint8_t(8 + payload.size());
    b.insert(b.end(), payload.begin(), payload.end());
    b[3] = uint8_t(b.size());
    return b;
}

class Session : public ::testing::Test {
  protected:
    void SetUp() override {
        site_.log = [this](std::string_view line) { logged_.emplace_back(line); };
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
        client_ = fds[0];
        session_ = std::make_unique<ClientSession>(platform::UniqueFd(fds[1]), 0, site_);
    }
    void TearDown() override {
        if (session_) Close();
        ::close(client_);
    }

    // A request, through the ring once the client has one (unless `socket`), then the turn.
    void Ask(ControlCode code, uint32_t id, uint8_t selector = 0, uint64_t argument = 0,
             const std::vector<uint8_t>& data = {}, bool socket = false) {
        const auto header = EncodeHeader({kHeaderMagic, kHeaderVersion, selector, argument});
        const uint32_t length = CarriesData(uint32_t(code)) ? uint32_t(data.size()) : kMaxPacket;
        const auto message = EncodeRequest(uint32_t(code), id, length, header, {}, data);
        if (rings_ && !socket) ASSERT_TRUE(rings_->ToDaemon().Write(message));
        else ASSERT_EQ(::send(client_, message.data(), message.size(), 0), ssize_t(message.size()));
        session_->ReadSocket(batch_);
        session_->ReadRing(scratch_);
        EndTurn();
    }
    // As the loop ends a turn.
    void EndTurn() {
        session_->FlushVerdicts();
        kernel_.Give(turn_.verdicts);
        turn_.verdicts.clear();
        std::vector<std::vector<uint8_t>> packets;
        for (auto& p : turn_.injections) packets.push_back(p.bytes);
        const auto outcomes = kernel_.Inject(packets);
        for (size_t i = 0; i < outcomes.size(); ++i)
            session_->Injected(turn_.injections[i].request, turn_.injections[i].ring, outcomes[i]);
        turn_.injections.clear();
        session_->SendAnswers();
    }
    // A packet the kernel queued on the session's first queue.
    void Divert(uint32_t id, const std::vector<uint8_t>& bytes) {
        KernelPacket p;
        p.queue = kQueueBase;
        p.id = id;
        p.outDevice = 2;
        p.bytes = bytes;
        session_->OnPacket(0, p);
        EndTurn();
    }
    // The answers that came, and how (true: through the ring).
    std::vector<std::pair<Answer, bool>> Answers() {
        std::vector<std::pair<Answer, bool>> out;
        std::vector<uint8_t> buffer(kMaxMessage + 1);
        auto take = [&](std::span<const uint8_t> message, bool ring) {
            RecordReader records(message);
            for (std::span<const uint8_t> record; records.Next(record);)
                if (auto answer = DecodeAnswer(record)) out.emplace_back(*answer, ring);
        };
        for (ssize_t got; (got = ::recv(client_, buffer.data(), buffer.size(), 0)) > 0;)
            take(std::span(buffer.data(), size_t(got)), false);
        if (rings_)
            for (long got; (got = rings_->FromDaemon().Read(buffer.data())) > 0;)
                take(std::span(buffer.data(), size_t(got)), true);
        return out;
    }
    Status Only(uint32_t id) {
        auto answers = Answers();
        EXPECT_EQ(answers.size(), 1u);
        return answers.size() == 1 && answers[0].first.id == id ? answers[0].first.status : Status(0xFFFFFFFF);
    }
    // A request whose answer carries a descriptor: the descriptor, -1 when none came.
    int AskForDescriptor(ControlCode code, uint32_t id) {
        Answers();  // the answer that carries it comes next
        const auto message =
            EncodeRequest(uint32_t(code), id, 0, EncodeHeader({kHeaderMagic, kHeaderVersion, 0, 0}), {}, {});
        EXPECT_EQ(::send(client_, message.data(), message.size(), 0), ssize_t(message.size()));
        session_->ReadSocket(batch_);
        int fd = -1;
        uint8_t answer[64];
        EXPECT_GT(platform::drivers::ReceiveWithDescriptor(client_, answer, sizeof answer, &fd, MSG_DONTWAIT), 0);
        return fd;
    }
    void OpenRings() {
        rings_ = SharedRings::Map(AskForDescriptor(ControlCode::OpenRings, 9));
        ASSERT_TRUE(rings_);
    }
    void Close() {
        session_->RemoveChains();
        session_->FlushVerdicts();
        session_->DropAll();
        kernel_.Give(turn_.verdicts);
        turn_.verdicts.clear();
        session_->CloseQueues();
        session_.reset();
    }

    FakeKernel kernel_;
    FakeFirewall firewall_;
    Turn turn_;
    SessionSite site_{kernel_, firewall_, turn_};
    int client_ = -1;
    std::unique_ptr<ClientSession> session_;
    std::unique_ptr<SharedRings> rings_;  // the client's side
    std::vector<std::string> logged_;     // the daemon's log
    MessageBatch batch_{8};
    std::vector<uint8_t> scratch_ = std::vector<uint8_t>(kMaxMessage);
};

TEST_F(Session, AStartedFilterHasItsQueuesAndChainsUntilItCloses) {
    Ask(ControlCode::SetPriority, 1, 0, 33172);
    EXPECT_EQ(Only(1), Status::Success);
    Ask(ControlCode::StartFilter, 2, 0, 0, EncodeProgram(netfilter_testing::kWebProgram));
    EXPECT_EQ(Only(2), Status::Success);
    EXPECT_EQ(kernel_.open, (std::set<uint16_t>{kQueueBase}));
    const auto installed = firewall_.Take();
    ASSERT_EQ(installed.size(), 2u);
    EXPECT_NE(installed[0].second.find("-I OUTPUT 1 -j VNETFLT-0-OUT"), std::string::npos);
    Ask(ControlCode::StartFilter, 3, 0, 0, EncodeProgram(netfilter_testing::kWebProgram));
    EXPECT_EQ(Only(3), Status::InvalidDeviceState);

    Close();
    EXPECT_TRUE(kernel_.open.empty());
    const auto removed = firewall_.Take();
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_NE(removed[0].second.find("-D OUTPUT -j VNETFLT-0-OUT\n-F VNETFLT-0-OUT\n"), std::string::npos);
}

// A handed queue is bound before the filter starts, with the length asked before; the
// daemon's own socket never opens it, and the close takes it back.
TEST_F(Session, AHandedQueueIsTheClientsUntilTheClose) {
    Ask(ControlCode::SetParam, 1, 0, 500);
    EXPECT_EQ(Only(1), Status::Success);
    const int fd = AskForDescriptor(ControlCode::TakeQueue, 2);
    EXPECT_GE(fd, 0) << "the queues' socket comes with the answer";
    ::close(fd);
    EXPECT_EQ(kernel_.handed, (std::vector<uint16_t>{kQueueBase}));
    EXPECT_EQ(kernel_.handedLength, 500u);

    Ask(ControlCode::TakeQueue, 3);
    EXPECT_EQ(Only(3), Status::InvalidDeviceState);
    Ask(ControlCode::SetParam, 4, 0, 600);
    EXPECT_EQ(Only(4), Status::InvalidDeviceState) << "the kernel holds the length now";
    Ask(ControlCode::StartFilter, 5, 0, 0, EncodeProgram(netfilter_testing::kWebProgram));
    EXPECT_EQ(Only(5), Status::Success);
    EXPECT_TRUE(kernel_.open.empty());
    EXPECT_EQ(firewall_.Take().size(), 2u);

    Close();
    EXPECT_EQ(kernel_.takenBack, (std::vector<uint16_t>{kQueueBase}));
}

TEST_F(Session, AHandedQueueIsNeverCopiedOrDroppedByTheDaemon) {
    Ask(ControlCode::SetFlags, 1, 0, 1);
    EXPECT_EQ(Only(1), Status::Success);
    Ask(ControlCode::TakeQueue, 2);
    Answers();
    Ask(ControlCode::StartFilter, 3, 0, 0, EncodeProgram(netfilter_testing::kWebProgram));
    EXPECT_EQ(Only(3), Status::InvalidParameter);
    EXPECT_TRUE(firewall_.Take().empty());
}

TEST_F(Session, AStartedFilterCannotHandItsQueue) {
    Ask(ControlCode::StartFilter, 1, 0, 0, EncodeProgram(netfilter_testing::kWebProgram));
    EXPECT_EQ(Only(1), Status::Success);
    Ask(ControlCode::TakeQueue, 2);
    EXPECT_EQ(Only(2), Status::InvalidDeviceState);
    EXPECT_TRUE(kernel_.handed.empty());
}

TEST_F(Session, AFilterWhoseQueueCannotBeHadLeavesNothing) {
    kernel_.refused.insert(kQueueBase);
    Ask(ControlCode::StartFilter, 1, 0, 0, EncodeProgram(netfilter_testing::kWebProgram));
    EXPECT_EQ(Only(1), Status::InsufficientResources);
    EXPECT_TRUE(kernel_.open.empty());
    EXPECT_TRUE(firewall_.Take().empty());
}

TEST_F(Session, APacketComesBackNamedTheWayItsReadCame) {
    Ask(ControlCode::StartFilter, 1, 0, 0, EncodeProgram(netfilter_testing::kWebProgram));
    OpenRings();
    constexpr uint32_t kRead = 0x80000000;

    // Through the socket: the packet's bytes name it.
    Ask(ControlCode::Recv, kRead + 1, 0, 1, {}, true);
    Divert(100, Datagram("by-bytes"));
    auto answers = Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].second) << "answered the way it came";
    EXPECT_EQ(answers[0].first.data, Datagram("by-bytes"));
    EXPECT_TRUE(kernel_.TakeVerdicts().empty()) << "held";
    Ask(ControlCode::Send, 0, 0, 1, Datagram("by-bytes"), true);
    EXPECT_EQ(kernel_.TakeVerdicts(), (std::vector<KernelVerdict>{{kQueueBase, 100, true, true}}));

    // Through the ring: the read's id names it, to go on or to be dropped; a verdict once.
    Ask(ControlCode::Recv, kRead + 2, 0, 1);
    Ask(ControlCode::Recv, kRead + 3, 0, 1);
    Divert(101, Datagram("pass"));
    Divert(102, Datagram("drop"));
    answers = Answers();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[0].second && answers[1].second);
    EXPECT_EQ(answers[1].first.id, kRead + 3);
    Ask(ControlCode::Verdict, 7, kVerdictDrop, kRead + 3);
    Ask(ControlCode::Verdict, 8, kVerdictPass, kRead + 2);
    Ask(ControlCode::Verdict, 10, kVerdictPass, kRead + 2);
    answers = Answers();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].first.byteCount, Datagram("drop").size());
    EXPECT_EQ(answers[2].first.byteCount, 0u) << "nothing is held under that name any more";
    EXPECT_EQ(kernel_.TakeVerdicts(),
              (std::vector<KernelVerdict>{{kQueueBase, 102, false, false}, {kQueueBase, 101, true, true}}));

    // A packet of the ring handed back whole is a new one; the held one waits for its name.
    Ask(ControlCode::Recv, kRead + 4, 0, 1);
    Divert(103, Datagram("whole"));
    Answers();
    Ask(ControlCode::Send, 11, 0, 1, Datagram("whole"));
    EXPECT_EQ(kernel_.injected, (std::vector<std::vector<uint8_t>>{Datagram("whole")}));
    EXPECT_TRUE(kernel_.TakeVerdicts().empty());

    // What the program does not take goes on at once, unread.
    Ask(ControlCode::Recv, kRead + 5, 0, 1);
    Divert(104, Datagram("other", 54));
    EXPECT_EQ(kernel_.TakeVerdicts(), (std::vector<KernelVerdict>{{kQueueBase, 104, true, false}}));
    Answers();

    // Closing drops what is held.
    Close();
    EXPECT_EQ(kernel_.TakeVerdicts(), (std::vector<KernelVerdict>{{kQueueBase, 103, false, false}}));
}

// While the client's reading thread judges, a packet put in the ring rings the doorbell (for
// another of its threads) only once it waited there kJudgingWait; taken in time, it costs none.
TEST_F(Session, APacketLeftInTheRingWhileItsReaderJudgesRingsOnlyOnceItWaited) {
    Ask(ControlCode::StartFilter, 1, 0, 0, EncodeProgram(netfilter_testing::kWebProgram));
    OpenRings();
    constexpr uint32_t kRead = 0x80000000;
    Ask(ControlCode::Recv, kRead + 1, 0, 1);
    Ask(ControlCode::Recv, kRead + 2, 0, 1);
    auto doorbell = [&] {
        uint8_t bytes[8];
        return ::recv(client_, bytes, sizeof bytes, MSG_DONTWAIT) == 4;
    };
    const auto wait = ClientSession::kJudgingWait;
    rings_->FromDaemon().Judge();
    const auto put = ClientSession::Clock::now();
    Divert(100, Datagram("left"));
    EXPECT_FALSE(doorbell()) << "not at once";
    EXPECT_LE(session_->CheckJudging(put), ClientSession::Clock::now() + wait);
    EXPECT_FALSE(doorbell());
    EXPECT_EQ(session_->CheckJudging(ClientSession::Clock::now() + wait), ClientSession::Clock::time_point::max());
    EXPECT_TRUE(doorbell()) << "once it waited";

    Divert(101, Datagram("taken"));
    ASSERT_EQ(Answers().size(), 2u);  // the reader takes both
    EXPECT_EQ(session_->CheckJudging(ClientSession::Clock::now() + 2 * wait), ClientSession::Clock::time_point::max());
    EXPECT_FALSE(doorbell()) << "taken in time";
}

// Packets the kernel numbered and could not hand to the daemon (its socket full) went past,
// the daemon's queues failing open: the log counts them, a line a second at most, and what
// is left at the close.
TEST_F(Session, PacketsAFullQueueLetPastAreCounted) {
    using std::chrono::milliseconds;
    Ask(ControlCode::StartFilter, 1, 0, 0, EncodeProgram(netfilter_testing::kWebProgram));
    Divert(100, Datagram("a"));
    Divert(103, Datagram("b"));
    const auto now = ClientSession::Clock::now();
    session_->CheckDue(now);
    EXPECT_EQ(logged_, (std::vector<std::string>{
                           "2 packets let through unjudged: the queue of filter 0 was full"}));
    Divert(105, Datagram("c"));
    EXPECT_EQ(session_->CheckDue(now + milliseconds(500)), now + ClientSession::kShortageLineEvery);
    EXPECT_EQ(logged_.size(), 1u) << "a line a second at most";
    session_->CheckDue(now + ClientSession::kShortageLineEvery);
    ASSERT_EQ(logged_.size(), 2u);
    EXPECT_EQ(logged_[1], "1 packet let through unjudged: the queue of filter 0 was full");
    Divert(110, Datagram("d"));
    Close();
    ASSERT_EQ(logged_.size(), 3u);
    EXPECT_EQ(logged_[2], "4 packets let through unjudged: the queue of filter 0 was full");
}

// A client that reads its own queue keeps a PROBE pending, which the daemon answers when a
// probe is due; one that answers nothing for the silence limit (4 queue times, at least 2 s)
// is closed, and the close takes its queue back.
TEST_F(Session, AClientThatHoldsItsQueueIsProbedAndClosedOnceItAnswersNothing) {
    using Clock = ClientSession::Clock;
    using std::chrono::milliseconds;
    Ask(ControlCode::Probe, 1);
    EXPECT_EQ(Only(1), Status::InvalidDeviceState)
        << "only a client that holds its queue is probed";
    Ask(ControlCode::SetParam, 2, 1, 128);
    Answers();
    ::close(AskForDescriptor(ControlCode::TakeQueue, 3));
    Ask(ControlCode::StartFilter, 4, 0, 0, EncodeProgram(netfilter_testing::kWebProgram));
    Ask(ControlCode::Probe, 5);
    Clock::time_point heard = Clock::now();
    EXPECT_EQ(Only(4), Status::Success) << "the PROBE waits for a probe";

    // Probed every half limit while silent: the pending PROBE is the answer.
    EXPECT_LE(session_->CheckDue(heard), heard + milliseconds(1000));
    EXPECT_TRUE(Answers().empty());
    session_->CheckDue(heard + milliseconds(1500));
    session_->SendAnswers();
    EXPECT_EQ(Only(5), Status::Success);
    // The client answers with the next PROBE: heard again, nothing due a while.
    Ask(ControlCode::Probe, 6);
    heard = Clock::now();
    session_->CheckDue(heard + milliseconds(900));
    session_->SendAnswers();
    EXPECT_TRUE(Answers().empty());
    EXPECT_FALSE(session_->Closing());
    // A newer PROBE takes the place of the one pending.
    Ask(ControlCode::Probe, 7);
    heard = Clock::now();
    EXPECT_EQ(Only(6), Status::Cancelled);

    // Then nothing: probed, and silent at the limit.
    session_->CheckDue(heard + milliseconds(1500));
    session_->SendAnswers();
    EXPECT_EQ(Only(7), Status::Success);
    EXPECT_FALSE(session_->Closing());
    EXPECT_EQ(session_->CheckDue(heard + milliseconds(2600)), Clock::time_point::max());
    EXPECT_TRUE(session_->Closing());
    kernel_.leftQueued = 3;
    Close();
    EXPECT_EQ(kernel_.takenBack, (std::vector<uint16_t>{kQueueBase}));
    ASSERT_EQ(logged_.size(), 1u);
    EXPECT_EQ(
        logged_[0].rfind(
            "3 packets let through unjudged: the client of filter 0 did not answer for 2.", 0),
        0u)
        << logged_[0];
    EXPECT_NE(logged_[0].find(" s; its filter is taken back"), std::string::npos) << logged_[0];
}

// While its queue holds nothing the client is not woken for a probe: its silence holds no
// packet up. Once one waits, it is probed and, silent, taken back within the limit.
TEST_F(Session, AClientIsProbedOnlyWhileAPacketWaitsForIt) {
    using Clock = ClientSession::Clock;
    using std::chrono::milliseconds;
    Ask(ControlCode::SetParam, 2, 1, 128);
    Answers();
    ::close(AskForDescriptor(ControlCode::TakeQueue, 3));
    Ask(ControlCode::StartFilter, 4, 0, 0, EncodeProgram(netfilter_testing::kWebProgram));
    Ask(ControlCode::Probe, 5);
    const Clock::time_point heard = Clock::now();
    EXPECT_EQ(Only(4), Status::Success);

    kernel_.waiting = 0;
    for (int second = 1; second <= 10; ++second) {
        session_->CheckDue(heard + milliseconds(1000 * second));
        session_->SendAnswers();
        EXPECT_TRUE(Answers().empty()) << second << " s";
        EXPECT_FALSE(session_->Closing()) << second << " s";
    }
    kernel_.waiting = 1;
    session_->CheckDue(heard + milliseconds(11000));
    session_->SendAnswers();
    EXPECT_EQ(Only(5), Status::Success);
    EXPECT_FALSE(session_->Closing());
    session_->CheckDue(heard + milliseconds(12100));
    EXPECT_TRUE(session_->Closing());
}

// Whatever ends a client that holds its queue, the log counts what the take-back let through.
TEST_F(Session, ATakeBackCountsWhatItLetThrough) {
    struct Case {
        const char* name;
        std::optional<uint64_t> left;  // what the kernel still held (none: uncountable)
        bool silent;                   // else the client goes
        std::string line;              // "": none
    };
    const std::vector<Case> cases = {
        {"killed with packets waiting", 2, false,
         "2 packets let through unjudged: the client of filter 0 went"},
        {"gone with nothing waiting", 0, false, ""},
        {"silent with nothing waiting", 0, true,
         "0 packets let through unjudged: the client of filter 0 did not"},
        {"a table that cannot be read", std::nullopt, false,
         "the packets still queued for filter 0 were dropped, uncounted: the kernel's queue table "
         "cannot be read (the client of filter 0 went)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        logged_.clear();
        kernel_.takenBack.clear();
        SetUp();
        ::close(AskForDescriptor(ControlCode::TakeQueue, 1));
        if (c.silent) {
            const auto later = ClientSession::Clock::now() + std::chrono::seconds(10);
            session_->CheckDue(later);
            session_->CheckDue(later + std::chrono::seconds(10));
        } else {
            ::shutdown(client_, SHUT_WR);
            session_->ReadSocket(batch_);
        }
        EXPECT_TRUE(session_->Closing());
        kernel_.leftQueued = c.left;
        Close();
        EXPECT_EQ(kernel_.takenBack.size(), 1u);
        if (c.line.empty()) {
            EXPECT_TRUE(logged_.empty()) << logged_[0];
        } else {
            ASSERT_EQ(logged_.size(), 1u);
            EXPECT_EQ(logged_[0].rfind(c.line, 0), 0u) << logged_[0];
        }
    }
}

}  // namespace
}  // namespace netfilter
