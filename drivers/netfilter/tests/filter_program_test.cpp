#include "netfilter/filter_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "netfilter/protocol.h"

namespace {

using namespace netfilter;

Instruction I(uint8_t field, uint8_t test, uint16_t s, uint16_t f, uint32_t a0 = 0, uint32_t a1 = 0) {
    return {field, test, s, f, {a0, a1, 0, 0}};
}

TEST(FilterProgram, ChecksOfStartFilter) {
    struct Case {
        const char* what;
        std::vector<Instruction> program;
        bool ok;
    };
    std::vector<Instruction> longest(127, I(8, 1, 129, 130));
    for (size_t i = 0; i + 1 < longest.size(); ++i) longest[i].failure = uint16_t(i + 1);
    std::vector<Instruction> tooLong = longest;
    tooLong.push_back(I(8, 1, 129, 130));
    const Case cases[] = {
        {"empty", {}, false},
        {"127 instructions", longest, true},
        {"128 instructions", tooLong, false},
        {"success to itself", {I(8, 1, 0, 130)}, false},
        {"success backwards", {I(8, 1, 1, 130), I(9, 1, 0, 130)}, false},
        {"target past the end", {I(8, 1, 1, 130)}, false},
        {"targets 129 and 130", {I(8, 1, 130, 129)}, true},
        {"target 131", {I(8, 1, 131, 130)}, false},
        {"field 58", {I(58, 0, 129, 130)}, false},
        {"test 6", {I(8, 6, 129, 130)}, false},
        {"tcp.DstPort 65535", {I(39, 0, 129, 130, 65535)}, true},
        {"tcp.DstPort 65536", {I(39, 0, 129, 130, 65536)}, false},
        {"ip.SrcAddr any value", {I(21, 0, 129, 130, 0xFFFFFFFF)}, true},
        {"ip.SrcAddr wide", {I(21, 0, 129, 130, 1, 1)}, false},
        {"ipv6.SrcAddr wide", {I(28, 0, 129, 130, 1, 1)}, true},
        {"constant 2", {I(0, 0, 129, 130, 2)}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(ValidateProgram(c.program), c.ok) << c.what;

    // 23 bytes are no program; 22 are one instruction.
    std::vector<uint8_t> bytes = EncodeProgram(std::vector<Instruction>{I(8, 1, 129, 130)});
    EXPECT_TRUE(DecodeProgram(bytes).has_value());
    bytes.push_back(0);
    EXPECT_FALSE(DecodeProgram(bytes).has_value());
}

// Packet builders: an IPv4 or IPv6 header in front of a transport header and a payload.
std::vector<uint8_t> Ipv4(uint8_t protocol, std::vector<uint8_t> transport, size_t options = 0) {
    size_t header = 20 + options;
    std::vector<uint8_t> b(header, 0);
    b[0] = uint8_t(0x40 | (header / 4));
    b[6] = 0x40;  // don't fragment
    b[8] = 64;
    b[9] = protocol;
    b[12] = 10, b[15] = 1;
    b[16] = 10, b[19] = 2;
    b.insert(b.end(), transport.begin(), transport.end());
    b[2] = uint8_t(b.size() >> 8);
    b[3] = uint8_t(b.size());
    return b;
}
std::vector<uint8_t> Ipv6(uint8_t next, std::vector<uint8_t> rest) {
    std::vector<uint8_t> b(40, 0);
    b[0] = 0x60;
    b[6] = next;
    b[7] = 64;
    b[23] = 1;  // ::1
    b[39] = 2;
    b.insert(b.end(), rest.begin(), rest.end());
    size_t payload = b.size() - 40;
    b[4] = uint8_t(payload >> 8);
    b[5] = uint8_t(payload);
    return b;
}
std::vector<uint8_t> Udp(uint16_t dst, size_t payload) {
    std::vector<uint8_t> b(8 + payload, 0xAB);
    b[0] = 0x30, b[1] = 0x39;
    b[2] = uint8_t(dst >> 8), b[3] = uint8_t(dst);
    b[4] = uint8_t(b.size() >> 8), b[5] = uint8_t(b.size());
    b[6] = 0x12, b[7] = 0x34;
    return b;
}
std::vector<uint8_t> Tcp(uint16_t dst, uint8_t flags, size_t payload) {
    std::vector<uint8_t> b(20 + payload, 0);
    b[2] = uint8_t(dst >> 8), b[3] = uint8_t(dst);
    b[12] = 5 << 4;
    b[13] = flags;
    b[16] = 0x55, b[17] = 0x66;
    return b;
}

TEST(FilterProgram, DecodingAndEvaluation) {
    const PacketContext out{0, 7, 0, 7}, in{1, 7, 0, 7};
    auto prog = [](std::vector<Instruction> p) { return p; };
    const auto dns = prog({I(54, 0, 129, 130, 53)});
    std::vector<uint8_t> hopByHop = {17, 0, 0, 0, 0, 0, 0, 0};
    auto udpAfterHop = Udp(53, 4);
    hopByHop.insert(hopByHop.end(), udpAfterHop.begin(), udpAfterHop.end());
    auto tcpSyn = Ipv4(6, Tcp(80, 0x02, 0));
    auto split = Ipv4(6, std::vector<uint8_t>(19, 0));  // TCP header cut short
    auto options = Ipv4(17, Udp(53, 1), 8);
    std::vector<uint8_t> badLength = Ipv4(17, Udp(53, 1));
    badLength[3] += 1;

    struct Case {
        const char* what;
        std::vector<Instruction> program;
        std::vector<uint8_t> packet;
        PacketContext context;
        bool matches;
    };
    const Case cases[] = {
        {"DNS over IPv4", dns, Ipv4(17, Udp(53, 10)), out, true},
        {"DNS over IPv6 behind hop-by-hop", dns, Ipv6(0, hopByHop), out, true},
        {"IPv4 with options", dns, options, out, true},
        {"another port", dns, Ipv4(17, Udp(54, 10)), out, false},
        {"too short", prog({I(0, 0, 129, 130)}), std::vector<uint8_t>(19, 0x45), out, false},
        {"total length disagrees", dns, badLength, out, false},
        {"cut TCP header fails TCP tests", prog({I(39, 1, 129, 130, 1)}), split, out, false},
        {"cut TCP header is tcp == 0", prog({I(8, 0, 129, 130, 0)}), split, out, true},
        {"DF set", prog({I(15, 0, 129, 130, 1)}), tcpSyn, out, true},
        {"SYN", prog({I(47, 0, 129, 130, 1)}), tcpSyn, out, true},
        {"TCP payload length", prog({I(52, 0, 129, 130, 0)}), tcpSyn, out, true},
        {"UDP payload length", prog({I(57, 0, 129, 130, 10)}), Ipv4(17, Udp(53, 10)), out, true},
        {"inbound", prog({I(1, 0, 129, 130, 1)}), tcpSyn, in, true},
        {"outbound on an inbound packet", prog({I(2, 0, 129, 130, 1)}), tcpSyn, in, false},
        {"interface", prog({I(3, 0, 129, 130, 7)}), tcpSyn, in, true},
        {"ip.SrcAddr", prog({I(21, 0, 129, 130, 0x0A000001)}), tcpSyn, out, true},
        {"ipv6.SrcAddr ::1", prog({{28, 0, 129, 130, {1, 0, 0, 0}}}), Ipv6(0, hopByHop), out, true},
        {"ipv6.DstAddr > ::1", prog({{29, 4, 129, 130, {1, 0, 0, 0}}}), Ipv6(0, hopByHop), out, true},
        {"ipv6 fields on IPv4", prog({I(26, 1, 129, 130, 0)}), tcpSyn, out, false},
        {"UDP checksum valid", prog({I(56, 0, 129, 130, 0x1234)}), Ipv4(17, Udp(1, 1)), out, true},
        {"UDP checksum invalid reads 0", prog({I(56, 0, 129, 130, 0)}), Ipv4(17, Udp(1, 1)),
         PacketContext{0, 0, 0, 0}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(Matches(c.program, c.packet, c.context), c.matches) << c.what;

    // An extension header that reaches past the packet leaves no transport header.
    std::vector<uint8_t> hop = {17, 200, 0, 0, 0, 0, 0, 0};
    auto p = DecodePacket(Ipv6(0, hop), out);
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(p->udp);
}

TEST(FilterProgram, AnalysisChoosesLayers) {
    struct Case {
        const char* what;
        std::vector<Instruction> program;
        uint8_t layer;
        LayerNeeds needs;
    };
    const Case cases[] = {
        {"inbound IPv4 only", {I(1, 0, 1, 130, 1), I(5, 0, 129, 130, 1)}, 0, {true, false, false, false}},
        {"reject", {I(0, 1, 129, 130)}, 0, {}},
        {"accept", {I(0, 0, 129, 130)}, 0, {true, true, true, true}},
        {"accept forwarded", {I(0, 0, 129, 130)}, 1, {false, false, false, false, true, true}},
        {"outbound udp (service text shape)",
         {I(2, 1, 1, 130), I(5, 1, 2, 130), I(54, 0, 129, 130, 53)}, 0, {false, true, false, false}},
    };
    for (const Case& c : cases) {
        LayerNeeds got = AnalyseProgram(c.program, c.layer);
        EXPECT_EQ(got.inboundIpv4, c.needs.inboundIpv4) << c.what;
        EXPECT_EQ(got.outboundIpv4, c.needs.outboundIpv4) << c.what;
        EXPECT_EQ(got.inboundIpv6, c.needs.inboundIpv6) << c.what;
        EXPECT_EQ(got.outboundIpv6, c.needs.outboundIpv6) << c.what;
        EXPECT_EQ(got.forwardIpv4, c.needs.forwardIpv4) << c.what;
        EXPECT_EQ(got.forwardIpv6, c.needs.forwardIpv6) << c.what;
    }

    // Every path rejects while 126 tests share their later instructions: a walk over all
    // paths would take 2^126 steps; the analysis answers at once.
    std::vector<Instruction> shared;
    for (uint16_t i = 0; i < 126; ++i) shared.push_back(I(39, 0, uint16_t(i + 1), uint16_t(i + 1), i));
    shared.push_back(I(0, 1, 129, 130));
    ASSERT_TRUE(ValidateProgram(shared));
    EXPECT_FALSE(CanAccept(shared, 0, 0));
    shared.back() = I(8, 1, 129, 130);
    EXPECT_TRUE(CanAccept(shared, 0, 0));
}

TEST(DeviceRecords, HeaderAddressAndFraming) {
    IoctlHeader header{kHeaderMagic, kHeaderVersion, 1, 0x1122334455667788ull};
    auto bytes = EncodeHeader(header);
    EXPECT_EQ(bytes[0], 0x56);
    EXPECT_EQ(bytes[1], 0x4C);
    EXPECT_EQ(bytes[4], 0x88);
    IoctlHeader back = DecodeHeader(bytes);
    EXPECT_EQ(back.argument, header.argument);
    EXPECT_EQ(back.selector, 1);

    Address address{3, 4, 1};
    EXPECT_EQ(DecodeAddress(EncodeAddress(address)).interfaceIndex, 3u);
    EXPECT_EQ(EncodeAddress(address)[8], 1);

    Request request{uint32_t(ControlCode::Send), 9, 3, bytes, EncodeAddress(address), {1, 2, 3}};
    auto message = EncodeRequest(request);
    ASSERT_EQ(message.size(), kRequestPrefix + 3);
    auto decoded = DecodeRequest(message);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->data, request.data);
    EXPECT_EQ(decoded->id, 9u);
    // Truncations and a data length that disagrees are refused.
    for (size_t cut = 0; cut < message.size(); ++cut)
        EXPECT_FALSE(DecodeRequest(std::span(message.data(), cut)).has_value()) << cut;
    Request recv{uint32_t(ControlCode::Recv), 1, 65535, bytes, {}, {}};
    auto recvMessage = EncodeRequest(recv);
    EXPECT_TRUE(DecodeRequest(recvMessage).has_value());
    recvMessage.push_back(0);
    EXPECT_FALSE(DecodeRequest(recvMessage).has_value());

    Answer answer{9, Status::Cancelled, 2, EncodeAddress(address), {7, 8}};
    auto answerBytes = EncodeAnswer(answer);
    auto answerBack = DecodeAnswer(answerBytes);
    ASSERT_TRUE(answerBack.has_value());
    EXPECT_EQ(answerBack->status, Status::Cancelled);
    EXPECT_EQ(answerBack->data, answer.data);
    EXPECT_FALSE(DecodeAnswer(std::span(answerBytes.data(), kAnswerPrefix - 1)).has_value());
}

// The records a reader finds in the messages a writer made.
std::vector<std::vector<uint8_t>> RecordsOf(const MessageWriter& writer) {
    std::vector<std::vector<uint8_t>> records;
    for (size_t i = 0; i < writer.Count(); ++i) {
        const auto message = writer.Message(i);
        EXPECT_LE(message.size(), kMaxMessage);
        RecordReader reader(message);
        EXPECT_FALSE(reader.Broken()) << i;
        for (std::span<const uint8_t> record; reader.Next(record);)
            records.emplace_back(record.begin(), record.end());
    }
    return records;
}

TEST(DeviceRecords, SeveralRecordsToAMessage) {
    const std::array<uint8_t, kAddressSize> address = EncodeAddress({3, 4, 1});
    // Answers of every size, in order, come back whole and in order; a message holds at
    // most four, and what would pass the size limit starts a new one.
    const std::vector<size_t> sizes = {0,  1,  1500, 40, kMaxPacket, 3, kMaxPacket - 20,
                                       60, 70, 80,   90, 100};
    MessageWriter writer(4);
    std::vector<std::vector<uint8_t>> expected;
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::vector<uint8_t> data(sizes[i], uint8_t(i + 1));
        writer.AddAnswer(uint32_t(i + 1), Status::Success, uint32_t(data.size()), address, data);
        expected.push_back(
            EncodeAnswer(uint32_t(i + 1), Status::Success, uint32_t(data.size()), address, data));
    }
    EXPECT_EQ(RecordsOf(writer), expected);
    // {0,1,1500,40} {65535} {3} {65515} {60,70,80,90} {100}
    ASSERT_EQ(writer.Count(), 6u);
    // A lone record is the message itself: a peer that knows no batches reads it as before.
    EXPECT_TRUE(std::ranges::equal(writer.Message(1), expected[4]));
    EXPECT_TRUE(std::ranges::equal(writer.Message(2), expected[5]));
    EXPECT_TRUE(std::ranges::equal(writer.Message(5), expected[11]));

    // ... but an answer to request id 0 would read as a batch: it goes as a batch of one.
    writer.Clear();
    EXPECT_TRUE(writer.Empty());
    writer.AddAnswer(0, Status::InvalidParameter, 0, address, {});
    ASSERT_EQ(writer.Count(), 1u);
    EXPECT_EQ(writer.Message(0).size(), kBatchPrefix + kRecordPrefix + kAnswerPrefix);
    EXPECT_EQ(RecordsOf(writer), std::vector<std::vector<uint8_t>>{
                                     EncodeAnswer(0, Status::InvalidParameter, 0, address, {})});

    // Requests pack the same way and decode as they were written.
    writer.Clear();
    const auto header = EncodeHeader({kHeaderMagic, kHeaderVersion, 0, 1});
    const std::vector<uint8_t> packet(28, 0x45);
    writer.AddRequest(uint32_t(ControlCode::Send), 0, 28, header, address, packet);
    writer.AddRequest(uint32_t(ControlCode::Recv), 7, 0xFFFF, header, {}, {});
    auto records = RecordsOf(writer);
    ASSERT_EQ(records.size(), 2u);
    auto send = DecodeRequest(records[0]);
    auto recv = DecodeRequest(records[1]);
    ASSERT_TRUE(send && recv);
    EXPECT_EQ(send->data, packet);
    EXPECT_EQ(recv->id, 7u);
    EXPECT_EQ(recv->bufferLength, 0xFFFFu);
}

TEST(DeviceRecords, ABrokenBatchYieldsNothing) {
    auto word = [](std::vector<uint8_t>& out, uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
    };
    // A good batch of two records, then the same with its framing spoiled.
    std::vector<uint8_t> good;
    word(good, 0);
    word(good, 3);
    good.insert(good.end(), {1, 2, 3});
    word(good, 1);
    good.push_back(4);
    RecordReader reader(good);
    std::vector<std::vector<uint8_t>> records;
    for (std::span<const uint8_t> record; reader.Next(record);)
        records.emplace_back(record.begin(), record.end());
    EXPECT_TRUE(reader.Batch());
    EXPECT_FALSE(reader.Broken());
    EXPECT_EQ(records, (std::vector<std::vector<uint8_t>>{{1, 2, 3}, {4}}));

    struct Case {
        const char* what;
        std::vector<uint8_t> message;
    };
    std::vector<Case> cases = {
        {"no record", std::vector<uint8_t>(4, 0)},
        {"last record cut", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"length word cut", std::vector<uint8_t>(good.begin(), good.begin() + 13)},
        {"bytes after the last record", good},
        {"a length past the end", good},
        {"longer than a message", {}},
    };
    cases[3].message.push_back(9);
    cases[4].message[4] = 200;
    word(cases[5].message, 0);
    word(cases[5].message, uint32_t(kMaxMessage));
    cases[5].message.resize(kMaxMessage + 8);
    for (const Case& c : cases) {
        RecordReader broken(c.message);
        std::span<const uint8_t> record;
        EXPECT_TRUE(broken.Batch()) << c.what;
        EXPECT_TRUE(broken.Broken()) << c.what;
        EXPECT_FALSE(broken.Next(record)) << c.what;
    }

    // A message that does not start with 0 is one record, whatever follows.
    std::vector<uint8_t> single(good.begin() + 4, good.end());
    RecordReader one(single);
    std::span<const uint8_t> record;
    ASSERT_TRUE(one.Next(record));
    EXPECT_FALSE(one.Batch());
    EXPECT_EQ(record.size(), single.size());
    EXPECT_FALSE(one.Next(record));
}

}  // namespace
