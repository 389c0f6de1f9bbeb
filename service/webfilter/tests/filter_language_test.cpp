#include "velnor/webfilter/filter_language.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "netfilter/filter_program.h"

namespace {

using namespace Velnor::NetFilter;
using netfilter::Instruction;

struct Compiled {
    uint64_t result = ~0ull;
    std::vector<Instruction> program;
};

Compiled Compile(const std::string& text) {
    Compiled out;
    NetFilterInstruction program[kMaxCompiledInstructions];
    uint32_t count = 0xDEAD;
    out.result = CompileFilter(text.c_str(), program, &count);
    if (out.result == 0) out.program.assign(program, program + count);
    else EXPECT_EQ(count, 0xDEADu) << "count written on failure";
    return out;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

TEST(FilterLanguage, ServiceTextCompilesToTheSixInstructionProgramByteForByte) {
    // field, test, success, failure (little-endian), arg[0..3]
    const std::string expected =
        "02" "01" "0100" "0400" "00000000000000000000000000000000"
        "05" "01" "0200" "0400" "00000000000000000000000000000000"
        "36" "00" "0300" "0400" "35000000000000000000000000000000"
        "39" "04" "8100" "0400" "00000000000000000000000000000000"
        "27" "00" "0500" "8200" "50000000000000000000000000000000"
        "34" "04" "8100" "8200" "00000000000000000000000000000000";
    Compiled c = Compile(ServiceFilterText);
    ASSERT_EQ(c.result, 0u);
    ASSERT_EQ(c.program.size(), 6u);
    EXPECT_EQ(Hex(netfilter::EncodeProgram(c.program)), expected);
    EXPECT_TRUE(netfilter::ValidateProgram(c.program));
}

const Instruction kAcceptAll{0, 0, 129, 130, {}};
const Instruction kRejectAll{0, 1, 129, 130, {}};

TEST(FilterLanguage, ProgramsOfTexts) {
    struct Case {
        const char* text;
        std::vector<Instruction> program;
    };
    const Case cases[] = {
        {"true", {kAcceptAll}},
        {"false", {kRejectAll}},
        {"not true", {kRejectAll}},
        {"tcp.DstPort == 70000", {kRejectAll}},
        {"tcp.DstPort <= 65535", {kAcceptAll}},
        {"tcp && !tcp.Syn", {{8, 1, 1, 130, {}}, {47, 0, 129, 130, {}}}},
        {"ip.DstAddr == 10.0.0.1", {{22, 0, 129, 130, {0x0A000001, 0, 0, 0}}}},
        {"ipv6.SrcAddr == ::1", {{28, 0, 129, 130, {1, 0, 0, 0}}}},
        {"ipv6.DstAddr != 2001:db8::ff00:42", {{29, 1, 129, 130, {0xff000042, 0, 0, 0x20010db8}}}},
        {"tcp.DstPort == ff", {{39, 0, 129, 130, {255, 0, 0, 0}}}},
        {"tcp.DstPort == 0x1F", {{39, 0, 129, 130, {31, 0, 0, 0}}}},
        {"(tcp ? udp : icmp)", {{8, 1, 1, 2, {}}, {9, 1, 129, 130, {}}, {7, 1, 129, 130, {}}}},
        {"(false ? tcp : udp)", {{9, 1, 129, 130, {}}}},
        {"udp: icmp", {}},  // ":" outside a conditional is a syntax error (checked below)
        {"!!tcp.Syn", {{47, 1, 129, 130, {}}}},
        {"not ip.TTL < 5", {{18, 5, 129, 130, {5, 0, 0, 0}}}},
        {"ip.Protocol = 6 or inbound and ifIdx > 3",
         {{19, 0, 129, 1, {6, 0, 0, 0}}, {1, 1, 2, 130, {}}, {3, 4, 129, 130, {3, 0, 0, 0}}}},
        {"a || b || c", {}},  // words that are hexadecimal numbers are no fields
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Compiled got = Compile(c.text);
        if (c.program.empty()) {
            EXPECT_EQ(got.result >> 32, 6u);
            continue;
        }
        ASSERT_EQ(got.result, 0u);
        EXPECT_EQ(got.program, c.program);
        EXPECT_TRUE(netfilter::ValidateProgram(got.program));
    }
}

std::string Repeat(const std::string& piece, int times, const std::string& glue) {
    std::string out;
    for (int i = 0; i < times; ++i) out += (i ? glue : "") + piece;
    return out;
}

// n unfoldable tests joined by "||": each is one field test, two tokens apart.
std::string Tests(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " || " : "") + std::string(i % 2 ? "tcp" : "udp");
    return out;
}

TEST(FilterLanguage, ErrorsAndTheirOffsets) {
    struct Case {
        std::string text;
        FilterError code;
        uint32_t offset;
    };
    const std::string word32(32, 'z');
    // 381 tokens and the end token: the longest text.
    const std::string tokens382 = Repeat("tcp.Syn == 1", 95, " && ") + " && tcp";
    const std::string tokens383 = tokens382 + " ||";               // 382nd token
    const Case cases[] = {
        {"", FilterError::Syntax, 0},
        {"   ", FilterError::Syntax, 3},
        {"tcp & udp", FilterError::Lexical, 5},
        {"tcp #", FilterError::Lexical, 5},
        {"#", FilterError::Lexical, 1},
        {"tcp.DstPort == 0X1F", FilterError::Lexical, 15},
        {"tcp == " + word32, FilterError::Lexical, 7},
        {"!(tcp)", FilterError::Syntax, 1},
        {"tcp ==", FilterError::Syntax, 6},
        {"(tcp?udp:icmp)", FilterError::Lexical, 5},
        {"(tcp ? udp)", FilterError::Syntax, 10},
        {"tcp udp", FilterError::Syntax, 4},
        {"(tcp", FilterError::Syntax, 4},
        {"tcp == udp", FilterError::Syntax, 7},
        {"ip.DstAddr == 256.0.0.1", FilterError::Lexical, 14},
        {"ipv6.SrcAddr == fe80::", FilterError::Lexical, 16},
        {"ipv6.SrcAddr == ::", FilterError::Lexical, 16},
        {"ipv6.SrcAddr == 1:2:3:4:5:6:7", FilterError::Lexical, 16},
        {"ipv6.SrcAddr == 1::2::3", FilterError::Lexical, 16},
        {"ipv6.SrcAddr == ::ffff:1.2.3.4", FilterError::Lexical, 16},
        {"tcp.DstPort == 4294967296", FilterError::Lexical, 15},
        {"TCP", FilterError::Lexical, 0},
        {tokens383, FilterError::TooLong, uint32_t(tokens383.size())},
        {Tests(129), FilterError::TooLong, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        Compiled got = Compile(c.text);
        EXPECT_EQ(got.result, FilterResult(c.code, c.offset));
    }
    EXPECT_EQ(Compile(tokens382).result, 0u);
    // 190 nested parentheses are the deepest text the token limit lets through; they spend
    // 380 of the parser's 1023 units, so the depth error cannot be reached through the
    // language's own limits.
    EXPECT_EQ(Compile(std::string(190, '(') + std::string(190, ')')).result >> 32, 6u);
    EXPECT_EQ(Compile(std::string(189, '(') + "tcp" + std::string(189, ')')).result, 0u);
}

TEST(FilterLanguage, TheLimitsOfTestsAndNodes) {
    Compiled most = Compile(Tests(128));
    ASSERT_EQ(most.result, 0u);
    EXPECT_EQ(most.program.size(), 128u);
    // The device takes at most 127 instructions.
    EXPECT_FALSE(netfilter::ValidateProgram(most.program));
    EXPECT_TRUE(netfilter::ValidateProgram(Compile(Tests(127)).program));

    // Every token yields at most one node, so the token limit keeps the pool from filling:
    // the longest text still compiles as far as its tests allow.
    EXPECT_EQ(Compile(Repeat("tcp.Syn == 5", 95, " && ")).result, 0u);

    // Checking a text alone writes nothing.
    EXPECT_EQ(CompileFilter("tcp", nullptr, nullptr), 0u);
}

TEST(FilterLanguage, CompiledProgramsDecideLikeTheirText) {
    // Evaluating the compiled service program over crafted packets.
    NetFilterInstruction program[kMaxCompiledInstructions];
    uint32_t count = 0;
    ASSERT_EQ(CompileFilter(ServiceFilterText, program, &count), 0u);
    std::vector<Instruction> p(program, program + count);
    auto udp = [](uint16_t port, size_t payload) {
        std::vector<uint8_t> b(28 + payload, 0);
        b[0] = 0x45;
        b[2] = uint8_t(b.size() >> 8);
        b[3] = uint8_t(b.size());
        b[9] = 17;
        b[22] = uint8_t(port >> 8);
        b[23] = uint8_t(port);
        return b;
    };
    netfilter::PacketContext out{0, 1, 0, 7}, in{1, 1, 0, 7};
    EXPECT_TRUE(netfilter::Matches(p, udp(53, 20), out));
    EXPECT_FALSE(netfilter::Matches(p, udp(53, 20), in));
    EXPECT_FALSE(netfilter::Matches(p, udp(53, 0), out));
    EXPECT_FALSE(netfilter::Matches(p, udp(54, 20), out));
}

}  // namespace
