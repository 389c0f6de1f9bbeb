#include "dns_message.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "packet_headers.h"

namespace Velnor::NetFilter {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Header(uint16_t flags, uint16_t questions, uint16_t answers = 0) {
    return {0x12, 0x34, uint8_t(flags >> 8), uint8_t(flags), 0, uint8_t(questions),
            0,    uint8_t(answers), 0, 0, 0, 0};
}
Bytes Name(const std::string& dotted) {
    Bytes out;
    PacketBuffer b = PacketBuffer::Owning(0);
    size_t p = 0;
    EXPECT_TRUE(b.WriteName(&p, dotted));
    return Bytes(b.Data(), b.Data() + b.Length());
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Query(const std::string& name, uint16_t type = 1, uint16_t flags = 0x0120) {
    return Cat({Header(flags, 1), Name(name), {uint8_t(type >> 8), uint8_t(type), 0, 1}});
}
bool Parse(const Bytes& bytes, DnsMessage* m) {
    return DnsMessage::Parse(PacketBuffer::View(bytes.data(), bytes.size()), m);
}

TEST(DnsMessage, ParsesAndRefusesTheEdgeCases) {
    const Bytes record = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4};
    Bytes longName = Header(0, 1);
    for (int i = 0; i < 5; ++i) longName.insert(longName.end(), 1 + 63, 'a'), longName[longName.size() - 64] = 63;
    longName.insert(longName.end(), {0, 0, 1, 0, 1});
    Bytes farPointer = Cat({Header(0, 1), Bytes(246, 0), Name("far.test"), {0, 1, 0, 1}});
    farPointer[12] = 0xC1, farPointer[13] = 0x02;  // offset 258 holds the name
    struct Case {
        const char* what;
        Bytes bytes;
        bool parses;
        std::string name;
    } cases[] = {
        {"a query", Query("Blocked.TEST"), true, "Blocked.TEST"},
        {"eleven bytes", Bytes(11, 0), false, ""},
        {"two questions", Cat({Header(0, 2), Name("a.test"), {0, 1, 0, 1}}), false, ""},
        {"no question", Cat({Header(0, 0), Name("a.test"), {0, 1, 0, 1}}), false, ""},
        {"class cut short", Cat({Header(0, 1), Name("a.test"), {0, 1, 0}}), false, ""},
        {"label past the end", Cat({Header(0, 1), {5, 'a', 'b'}}), false, ""},
        {"label length 64", Cat({Header(0, 1), {64}, Bytes(64, 'a'), {0, 0, 1, 0, 1}}), false, ""},
        {"label length 191", Cat({Header(0, 1), {191, 0, 0, 1, 0, 1}}), false, ""},
        {"pointer to itself", Cat({Header(0, 1), {0xC0, 12, 0, 1, 0, 1}}), false, ""},
        {"pointer loop of two", Cat({Header(0, 1), {1, 'a', 0xC0, 12, 0, 1, 0, 1}}), false, ""},
        {"pointer byte cut", Cat({Header(0, 1), {0xC0}}), false, ""},
        {"name over 255 bytes", longName, false, ""},
        {"pointer above 255", farPointer, true, "far.test"},
        {"dot inside a label", Cat({Header(0, 1), {3, 'a', '.', 'b', 0, 0, 1, 0, 1}}), false, ""},
        {"response with record", Cat({Query("a.test", 1, 0x8180), record}), true, "a.test"},
        {"response record cut", Cat({Query("a.test", 1, 0x8180), Bytes(record.begin(), record.end() - 1)}), false, ""},
        {"response without record", Query("a.test", 1, 0x8180), false, ""},
    };
    for (Case& c : cases) {
        if (std::string(c.what) == "response with record") c.bytes[7] = 1;
        DnsMessage m;
        EXPECT_EQ(Parse(c.bytes, &m), c.parses) << c.what;
        if (c.parses) EXPECT_EQ(m.question.name, c.name) << c.what;
    }
}

TEST(DnsMessage, ForgedAnswers) {
    DnsMessage query;
    ASSERT_TRUE(Parse(Query("Blocked.Test", 1, 0x0120 | 0x0040), &query));  // RD, AD, Z
    DnsMessage answer;
    ASSERT_TRUE(query.MakeAnswer(ForgedAddress(0x7FFF, 0x1234), &answer));
    PacketBuffer built;
    ASSERT_TRUE(answer.Build(&built));
    const Bytes bytes(built.Data(), built.Data() + built.Length());
    EXPECT_EQ(Read16(bytes.data() + 2), 0x8180) << "QR RD RA, no AD, no Z, NOERROR";
    EXPECT_EQ(Read16(bytes.data() + 6), 1);
    const size_t record = 12 + Name("Blocked.Test").size() + 4;
    ASSERT_EQ(bytes.size(), record + 16);
    EXPECT_EQ(bytes[record], 0xC0);
    EXPECT_EQ(bytes[record + 1], 0x0C);
    EXPECT_EQ(Read32(bytes.data() + record + 6), kForgedTtl);
    EXPECT_EQ(Read16(bytes.data() + record + 10), 4);
    EXPECT_EQ(bytes[record + 12], 10) << "the address starts with 10";
    EXPECT_LE(bytes[record + 13], 127);
    DnsMessage reread;
    ASSERT_TRUE(Parse(bytes, &reread));
    EXPECT_EQ(reread.question.name, "Blocked.Test") << "the question's letter case is echoed";

    // AAAA, MX and class CH get an answer without records.
    for (uint16_t type : {28, 15, 255}) {
        DnsMessage q, a;
        ASSERT_TRUE(Parse(Query("blocked.test", type), &q));
        ASSERT_TRUE(q.MakeAnswer(ForgedAddress(1, 1), &a));
        PacketBuffer b;
        ASSERT_TRUE(a.Build(&b));
        EXPECT_EQ(Read16(b.Data() + 6), 0) << type;
        EXPECT_EQ(b.Length(), 12 + Name("blocked.test").size() + 4);
    }
    EXPECT_FALSE(reread.MakeAnswer(1, &answer)) << "a response is not answered";

    // A 64-byte label cannot be written back: no answer.
    DnsMessage wide = query;
    wide.question.name = std::string(64, 'a') + ".test";
    ASSERT_TRUE(wide.MakeAnswer(1, &answer));
    EXPECT_FALSE(answer.Build(&built));
}

TEST(DnsMessage, AnswerPacketAndBuffers) {
    Bytes ip = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 17, 0, 0, 198, 18, 0, 1, 198, 18, 0, 2};
    Bytes udp = {0xC3, 0x50, 0, 53, 0, 0, 0, 0};
    DnsMessage query;
    const Bytes q = Query("blocked.test");
    ASSERT_TRUE(Parse(q, &query));
    PacketBuffer out;
    ASSERT_TRUE(AnswerDnsQuery(ip.data(), udp.data(), query, &out, [] { return 5u; }));
    const PacketHeaders h = ParsePacket(out.Data(), out.Length());
    ASSERT_NE(h.udp, nullptr);
    EXPECT_EQ(Read16(out.Data() + 4), 0xDEAD);
    EXPECT_EQ(Read32(out.Data() + 12), 0xC6120002u);
    EXPECT_EQ(Read32(out.Data() + 16), 0xC6120001u);
    EXPECT_EQ(Read16(h.udp), 53);
    EXPECT_EQ(Read16(h.udp + 2), 0xC350);
    EXPECT_EQ(InternetChecksum(out.Data(), 20), 0) << "the header checksum verifies";
    Bytes copy(out.Data(), out.Data() + out.Length());
    EXPECT_EQ(CalcChecksums(copy.data(), copy.size(), 0), 2);
    EXPECT_EQ(copy, Bytes(out.Data(), out.Data() + out.Length())) << "checksums already right";
    EXPECT_EQ(Read32(out.Data() + out.Length() - 4), ForgedAddress(5, 5));

    // A view cannot grow; an owning buffer can, and a move empties its source.
    uint8_t two[2] = {};
    PacketBuffer view = PacketBuffer::View(two, 2);
    size_t p = 1;
    EXPECT_THROW(view.Insert(&p, "ab", 2), std::logic_error);
    PacketBuffer owning = PacketBuffer::Owning(1);
    p = 1;
    owning.Insert(&p, "ab", 2);
    EXPECT_EQ(owning.Length(), 3u);
    PacketBuffer moved = std::move(owning);
    EXPECT_EQ(owning.Length(), 0u);
    EXPECT_EQ(moved.Data()[2], 'b');
}

}  // namespace
}  // namespace Velnor::NetFilter
