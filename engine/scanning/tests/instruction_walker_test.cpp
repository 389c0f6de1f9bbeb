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
