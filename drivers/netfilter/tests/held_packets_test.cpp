// A filter's packets from the kernel to their verdict: the queue's length and time, a TCP
// connection's segments one at a time, and a delivered packet named by its read's id or by
// its bytes (its transport checksum aside). Every packet that leaves the book gets exactly
// one verdict.
#include "held_packets.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace netfilter {
namespace {

struct Recorded : PacketVerdicts {
    std::vector<std::pair<char, uint64_t>> verdicts;  // 'a' or 'd', the packet's place
    void Accept(const Packet& p) override { verdicts.emplace_back('a', p.place); }
    void Drop(const Packet& p) override { verdicts.emplace_back('d', p.place); }
    std::vector<std::pair<char, uint64_t>> Take() { return std::exchange(verdicts, {}); }
};

// An IPv4 packet (TCP when sourcePort is not 0, else UDP to port 53) as the session keeps it.
Packet Make(uint64_t place, const std::string& payload, uint16_t sourcePort = 0, uint32_t epoch = 0) {
    const bool tcp = sourcePort != 0;
    std::vector<uint8_t> b(20 + (tcp ? 20 : 8), 0);
    b[0] = 0x45;
    b[8] = 64;
    b[9] = tcp ? 6 : 17;
    b[12] = 198, b[13] = 18, b[15] = 1;
    b[16] = 198, b[17] = 18, b[19] = 2;
    b[20] = uint8_t(sourcePort >> 8), b[21] = uint8_t(sourcePort);
    b[23] = tcp ? 80 : 53;
    if (tcp) b[32] = 5 << 4;
    else b[25] = uint8_t(8 + payload.size());
    b.insert(b.end(), payload.begin(), payload.end());
    b[3] = uint8_t(b.size());
    Packet p;
    p.queue = 0;
    p.place = place;
    p.epoch = epoch;
    p.bytes = b;
    const auto decoded = DecodePacket(p.bytes, {});
    EXPECT_TRUE(decoded.has_value());
    p.checksumAt = ChecksumOffset(*decoded);
    p.connection = TcpConnection(*decoded);
    return p;
}

std::string Payload(const Packet* p) {
    if (!p) return "(none)";
    const size_t at = p->bytes[9] == 6 ? 40 : 28;
    return std::string(p->bytes.begin() + long(at), p->bytes.end());
}

TEST(HeldPackets, TheQueueLengthBoundsTheWaitingAndTheHeldAlike) {
    Recorded verdicts;
    HeldPackets packets(verdicts);
    packets.SetLength(2);
    for (uint64_t place = 1; place <= 3; ++place) packets.Add(Make(place, "w" + std::to_string(place)));
    EXPECT_EQ(verdicts.Take(), (std::vector<std::pair<char, uint64_t>>{{'d', 1}})) << "the oldest waiting one makes room";
    EXPECT_EQ(Payload(packets.Deliver(10, false, 0)), "w2");
    EXPECT_EQ(Payload(packets.Deliver(11, false, 0)), "w3");
    packets.Add(Make(4, "w4"));
    EXPECT_EQ(Payload(packets.Deliver(12, false, 0)), "w4");
    EXPECT_EQ(verdicts.Take(), (std::vector<std::pair<char, uint64_t>>{{'d', 2}})) << "the oldest held one makes room";
    EXPECT_EQ(packets.Deliver(13, false, 0), nullptr);
    EXPECT_EQ(packets.HeldCount(), 2u);

    // A copy (nothing held in the kernel) is delivered and forgotten.
    Packet copy = Make(5, "copy");
    copy.queue = -1;
    packets.Add(std::move(copy));
    EXPECT_EQ(Payload(packets.Deliver(14, false, 0)), "copy");
    EXPECT_EQ(packets.HeldCount(), 2u);
    EXPECT_FALSE(packets.Pass(14));
}

TEST(HeldPackets, AConnectionHasOneSegmentOutAtATime) {
    Recorded verdicts;
    HeldPackets packets(verdicts);
    packets.Add(Make(1, "a-first", 4000));
    packets.Add(Make(2, "a-second", 4000));
    packets.Add(Make(3, "b-first", 4001));
    EXPECT_EQ(Payload(packets.Deliver(10, false, 0)), "a-first");
    EXPECT_EQ(Payload(packets.Deliver(11, false, 0)), "b-first") << "a's next waits while its first is out";
    EXPECT_EQ(packets.Deliver(12, false, 0), nullptr);
    EXPECT_TRUE(packets.Drop(10));
    EXPECT_EQ(Payload(packets.Deliver(12, false, 0)), "a-second");
    EXPECT_EQ(verdicts.Take(), (std::vector<std::pair<char, uint64_t>>{{'d', 1}}));
}

TEST(HeldPackets, ADeliveredPacketIsNamedByItsReadOrByItsBytes) {
    Recorded verdicts;
    HeldPackets packets(verdicts);
    for (uint64_t place = 1; place <= 4; ++place) packets.Add(Make(place, "q" + std::to_string(place)));
    packets.Deliver(101, false, 0);                // q1: by its read's id only
    const Packet* q2 = packets.Deliver(102, true, 0);  // q2: by its bytes too
    std::vector<uint8_t> back = q2->bytes;
    packets.Deliver(103, true, 0);  // q3

    EXPECT_EQ(packets.Pass(101), 30u) << "its length";
    EXPECT_EQ(packets.Pass(101), 0u) << "a verdict once";
    EXPECT_FALSE(packets.PassBytes(Make(9, "q1").bytes)) << "q1 was not delivered to be named by its bytes";
    // The reader filled in the UDP checksum the daemon delivered as 0: still the same packet.
    back[26] = 0x12, back[27] = 0x34;
    EXPECT_TRUE(packets.PassBytes(back));
    back.back() = 'x';
    EXPECT_FALSE(packets.DropBytes(back)) << "other bytes name nothing";
    EXPECT_TRUE(packets.Drop(103));
    EXPECT_EQ(verdicts.Take(), (std::vector<std::pair<char, uint64_t>>{{'a', 1}, {'a', 2}, {'d', 3}}));

    // A name names one packet: delivered again under a held name, the earlier one keeps
    // only its bytes, or, held by its name alone, is dropped at once.
    const Packet* q4 = packets.Deliver(104, true, 0);
    const std::vector<uint8_t> q4bytes = q4->bytes;
    packets.Add(Make(5, "q5"));
    packets.Add(Make(6, "q6"));
    packets.Deliver(104, false, 0);  // q5
    EXPECT_TRUE(verdicts.Take().empty());
    packets.Deliver(104, false, 0);  // q6
    EXPECT_EQ(verdicts.Take(), (std::vector<std::pair<char, uint64_t>>{{'d', 5}}));
    EXPECT_TRUE(packets.PassBytes(q4bytes));
    EXPECT_TRUE(packets.Pass(104));
    EXPECT_EQ(verdicts.Take(), (std::vector<std::pair<char, uint64_t>>{{'a', 4}, {'a', 6}}));
    EXPECT_EQ(packets.HeldCount(), 0u);
}

TEST(HeldPackets, APacketLastsBetweenOneAndTwoQueueTimesAndNoneOutlivesTheClose) {
    Recorded verdicts;
    HeldPackets packets(verdicts);
    // Period 0: two packets come, one is delivered.
    packets.Add(Make(1, "delivered", 0, 0));
    packets.Add(Make(2, "waiting", 0, 0));
    packets.Deliver(10, false, 0);
    packets.Expire(0);  // the timer at the end of period 0: what came in it stays a period more
    EXPECT_TRUE(verdicts.Take().empty());
    packets.Add(Make(3, "new", 0, 1));
    packets.Expire(1);  // the end of period 1: what came in period 0 goes
    EXPECT_EQ(verdicts.Take(), (std::vector<std::pair<char, uint64_t>>{{'d', 2}, {'d', 1}}));
    EXPECT_EQ(Payload(packets.Deliver(11, false, 0)), "new");
    packets.Add(Make(4, "last"));
    packets.DropAll();
    EXPECT_EQ(verdicts.Take(), (std::vector<std::pair<char, uint64_t>>{{'d', 4}, {'d', 3}}));
    EXPECT_EQ(packets.HeldCount() + packets.WaitingCount(), 0u);
}

}  // namespace
}  // namespace netfilter
