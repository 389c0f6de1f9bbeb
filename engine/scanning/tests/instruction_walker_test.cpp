#include "umbrane/instruction_walker.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace Umbrane::Emulation {
namespace {

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

bool Walk(const std::string& code, uint64_t base = 0) {
    CodeWalker walker(reinterpret_cast<const uint8_t*>(code.data()), code.size(), base,
                      Disassembler::Decoder::kMode16);
    return walker.Run();
}

TEST(CodeWalker, FollowsTheProgramThroughItsJump) {
    CodeWalker walker(reinterpret_cast<const uint8_t*>(kEicar.data()), kEicar.size(), 0,
                      Disassembler::Decoder::kMode16);
    ASSERT_EQ(walker.GetDecoder().Status(), 0);
    EXPECT_TRUE(walker.Run());
    EXPECT_EQ(walker.StepNumber(), 21u);
    EXPECT_EQ(walker.Start(), 0u);
    EXPECT_EQ(walker.Current(), 0x41u);  // the last matched `sub` after the jump target
    EXPECT_FALSE(walker.Step());         // the pattern is complete
}

TEST(CodeWalker, EndsWithoutAMatch) {
    struct Case {
        const char* what;
        std::string code;
    };
    std::string wrongRegister = kEicar;
    wrongRegister[9] = 0x59;  // pop cx where pop bx belongs
    std::string farJump = kEicar;
    farJump[0x1B] = 0x70;  // jge to another target
    const Case cases[] = {
        {"only nops", std::string(300, '\x90')},
        {"empty", ""},
        {"cut inside an instruction", kEicar.substr(0, 6)},
        {"cut before the jump target", kEicar.substr(0, 0x3E)},
        {"another register", wrongRegister},
        {"a jump to another target", farJump},
        {"undecodable bytes", std::string("\x0f\xff\xff\xff", 4)},
    };
    for (const Case& c : cases) EXPECT_FALSE(Walk(c.code)) << c.what;
}

TEST(CodeWalker, JumpsOutsideTheWindow) {
    const std::string code(16, '\x90');
    CodeWalker walker(reinterpret_cast<const uint8_t*>(code.data()), code.size(), 0x1000,
                      Disassembler::Decoder::kMode16);
    EXPECT_FALSE(walker.JumpTo(0x1000 + 17));
    EXPECT_TRUE(walker.JumpTo(0x1000 + 16));
    try {
        walker.JumpTo(0xFFF);
        FAIL() << "no access violation";
    } catch (const AccessViolationException& e) {
        EXPECT_EQ(e.Kind(), 3);
        EXPECT_EQ(e.Address(), 0xFFFu);
        EXPECT_STREQ(e.what(), "Access violation at address 0x00000fff");
    }
    // Inside a step the violation is a mismatch: the program's jump, measured from offset
    // 0, lies below a base of 0x1000.
    EXPECT_FALSE(Walk(kEicar, 0x1000));
    EXPECT_STREQ(EmulatorException(1, "").what(), "Unknown exception");
}

// Content made to keep the walk going: the instruction repeated over 11 MiB less 4 KiB,
// ending in the two immediates the cheap test looks for. However cheap the instruction,
// the walk decodes no more than its limit and gets no further than that many of them.
TEST(CodeWalker, DecodesNoMoreThanItsLimitWhateverItSkips) {
    struct Case {
        const char* what;
        std::string instruction;
        bool skipped;  // a `nop` the walk passes over before its pattern
    };
    const Case cases[] = {
        {"nop", "\x90", true},
        {"nop behind an operand-size prefix", "\x66\x90", true},
        {"nop behind a repeat prefix", "\xF3\x90", true},
        {"nop behind 14 segment prefixes", std::string(14, '\x3E') + "\x90", true},
        {"hint nop", "\x0F\x19\xC0", true},
        {"short jump to the next instruction", "\xEB\x00", false},
        {"short jump back onto itself", "\xEB\xFE", false},
    };
    constexpr size_t kSize = (size_t{11} << 20) - 4096;
    for (const Case& c : cases) {
        std::string code = c.instruction;
        while (code.size() * 2 <= kSize - 4) code += code;
        code +=
            code.substr(0, (kSize - 4 - code.size()) / c.instruction.size() * c.instruction.size());
        code.resize(kSize - 4, '\x90');
        code += "\x4F\x21\x34\x28";
        CodeWalker walker(reinterpret_cast<const uint8_t*>(code.data()), code.size(), 0,
                          Disassembler::Decoder::kMode16);
        EXPECT_FALSE(walker.Run()) << c.what;
        EXPECT_EQ(walker.InstructionsDecoded(), c.skipped ? CodeWalker::kMaxInstructions : 1)
            << c.what;
        EXPECT_LE(walker.NextOffset(), CodeWalker::kMaxInstructions * c.instruction.size())
            << c.what;
    }
}

// The limit costs no match: the jump's target is taken to 16 bits, so the last start
// from which the pattern can match lies just below 64 KiB - 0x40; a copy there, after as
// many `nop`s, still matches, through the cheap test too.
TEST(CodeWalker, TheLimitCostsNoMatch) {
    const auto nopEicar = [](uint64_t n) {
        std::string program = kEicar;
        const uint16_t imm = static_cast<uint16_t>(0x4140 + n);  // the `and` the start needs
        program[6] = static_cast<char>(imm & 0xFF), program[7] = static_cast<char>(imm >> 8);
        return std::string(n, '\x90') + program;
    };
    const std::string last = nopEicar(0xFFBF);
    EXPECT_TRUE(Walk(last));
    EXPECT_TRUE(MayHoldEicarProgram(reinterpret_cast<const uint8_t*>(last.data()), last.size()));
    EXPECT_FALSE(Walk(nopEicar(0xFFC0)));
}

TEST(MayHoldEicarProgram, NeverRejectsWhatTheWalkMatches) {
    EXPECT_TRUE(
        MayHoldEicarProgram(reinterpret_cast<const uint8_t*>(kEicar.data()), kEicar.size()));
    const std::string text = "an ordinary line of text without the two immediates";
    EXPECT_FALSE(MayHoldEicarProgram(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    // Immediates in the wrong order cannot be the program either.
    const std::string swapped = "\x34\x28...\x4F\x21";
    EXPECT_FALSE(
        MayHoldEicarProgram(reinterpret_cast<const uint8_t*>(swapped.data()), swapped.size()));
    // Mutants of the program: whatever the walk matches, the test lets through.
    std::mt19937 rng(11);
    int matched = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string code = std::string(rng() % 4, '\x90') + kEicar;
        code[rng() % code.size()] = static_cast<char>(rng());
        if (Walk(code)) {
            ++matched;
            EXPECT_TRUE(
                MayHoldEicarProgram(reinterpret_cast<const uint8_t*>(code.data()), code.size()));
        }
    }
    EXPECT_GT(matched, 0);
}

// The cheap test's first-instruction rule against the decoder itself: every instruction
// of up to three bytes (and every one after a prefix) that the walk would take as its
// leading `nop` or its `pop ax` passes the test.
TEST(MayHoldEicarProgram, LetsThroughEveryFirstInstructionTheWalkAccepts) {
    // A tail that satisfies the immediates part of the test, so only the start decides.
    const std::string tail = std::string(16, '\x90') + "\x4F\x21\x34\x28";
    int accepted = 0;
    for (int prefix : {-1, 0x66}) {
        for (int a = 0; a < 256; ++a) {
            for (int b = 0; b < 256; ++b) {
                for (int c : {0x00, 0xC0}) {
                    std::string code;
                    if (prefix >= 0) code.push_back(static_cast<char>(prefix));
                    code += {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
                    code += tail;
                    // One step: true when the first instruction is a nop or pop ax.
                    CodeWalker walker(reinterpret_cast<const uint8_t*>(code.data()), code.size(), 0,
                                      Disassembler::Decoder::kMode16);
                    if (!walker.Step()) continue;
                    ++accepted;
                    ASSERT_TRUE(MayHoldEicarProgram(reinterpret_cast<const uint8_t*>(code.data()),
                                                    code.size()))
                        << std::hex << prefix << " " << a << " " << b << " " << c;
                }
            }
        }
    }
    EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace Umbrane::Emulation
