// The instruction walker: decodes x86 code one instruction at a time (Capstone, with
// instruction details) through a bounded window, follows jumps inside the window, and
// matches the instructions against a rule's pattern. It never executes anything.
//
// A decoder and a walker belong to one walk on one thread; walks on different threads
// share nothing but the decoding library's one-time set-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace Umbrane::Emulation {

class CodeWalker;

// The base of the walker's own failures; what() is the message, or "Unknown exception".
class EmulatorException : public std::exception {
  public:
    EmulatorException(int32_t kind, std::string message)
        : kind_(kind), message_(std::move(message)) {}
    int32_t Kind() const noexcept { return kind_; }
    const char* what() const noexcept override {
        return message_.empty() ? "Unknown exception" : message_.c_str();
    }

  private:
    int32_t kind_;
    std::string message_;
};

// A jump below the walk's base address. Kind 3, "Access violation at address 0x%08x".
class AccessViolationException : public EmulatorException {
  public:
    explicit AccessViolationException(uint64_t address);
    uint64_t Address() const noexcept { return address_; }

  private:
    uint64_t address_;
};

}  // namespace Umbrane::Emulation

namespace Umbrane::Disassembler {

namespace detail {
class CsHandleImpl;
class InstructionImpl;
}  // namespace detail

// The decoded instruction's facts the rules compare (Capstone's identifiers).
struct MemoryOperand {
    unsigned segment = 0;  // register ids; 0 = none
    unsigned base = 0;
    unsigned index = 0;
    int scale = 1;
    int64_t displacement = 0;
};

class Decoder {
  public:
    static constexpr int kMode16 = 2;  // the library's 16-bit mode value

    // Opens the library for x86 in mode (the library's mode value) with details on.
    explicit Decoder(int mode);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // 0 when open; the library's error code of opening otherwise (4: no handle).
    int32_t Status() const noexcept { return status_; }

    // Decodes the instruction at the walker's next offset into the current instruction
    // and advances the walker; false at the end of the window, on undecodable bytes and
    // once the walker has decoded its limit (CodeWalker::kMaxInstructions).
    bool Next(Emulation::CodeWalker& walker);

    // Tests on the current instruction (false when none is decoded).
    unsigned InstructionId() const noexcept;
    bool HasOperandCount(int count) const noexcept;
    bool IsRegister(int operand, unsigned reg) const noexcept;
    bool IsImmediate(int operand, int64_t value) const noexcept;
    // Compares with the value taken to 16 bits (the 16-bit `and` of the EICAR program).
    bool IsImmediate16(int operand, uint64_t value) const noexcept;
    // Segment, base, index, (when an index is given) scale and displacement all equal.
    bool IsMemory(int operand, const MemoryOperand& expected) const noexcept;

  private:
    std::shared_ptr<detail::CsHandleImpl> handle_;
    int32_t status_ = 2;
    std::shared_ptr<detail::InstructionImpl> current_;
};

}  // namespace Umbrane::Disassembler

namespace Umbrane::Emulation {

// One walk over code[0, size) matching the EICAR test program's instruction pattern
// (leading `nop`s skipped, then 20 fixed instructions, following its one jump). A walk
// decodes at most kMaxInstructions instructions, whatever the window's size.
class CodeWalker {
  public:
    static constexpr uint64_t kSteps = 20;
    // Every decode counts, the skipped `nop`s included: uncounted, a run of them costs as
    // much as the file that holds it is long. The limit costs no match: the decoder takes
    // a 16-bit jump's target to 16 bits, so a pattern that starts 64 KiB - 0x40 or later
    // can never pass its jump step, and a walk that can match skips fewer `nop`s than that
    // (each is a byte or more).
    static constexpr uint64_t kMaxInstructions = 65536 + kSteps;
    // The longest x86 instruction, in bytes.
    static constexpr uint64_t kMaxInstructionLength = 15;

    // code is borrowed for the walk's life; baseAddress is the address of offset 0.
    CodeWalker(const uint8_t* code, uint64_t size, uint64_t baseAddress, int mode);

    // One pattern step; false on a mismatch, at the end of the window, on undecodable
    // bytes, on a refused jump and once the pattern is complete.
    bool Step();
    // Moves the walk to target: false when it lies beyond the window; throws
    // AccessViolationException when it lies below the base address.
    bool JumpTo(uint64_t target);
    // Runs Step until it answers false; true when every pattern step matched.
    bool Run();
    bool Matched() const noexcept { return step_ > kSteps; }

    const uint8_t* Code() const noexcept { return code_; }
    uint64_t Size() const noexcept { return size_; }
    uint64_t Current() const noexcept { return current_; }
    uint64_t NextOffset() const noexcept { return next_; }
    uint64_t BaseAddress() const noexcept { return base_; }
    uint64_t Start() const noexcept { return start_; }
    uint64_t StepNumber() const noexcept { return step_; }
    // Decodes tried so far (successful or not), never more than kMaxInstructions.
    uint64_t InstructionsDecoded() const noexcept { return decoded_; }
    const Disassembler::Decoder& GetDecoder() const noexcept { return decoder_; }

  private:
    friend class Disassembler::Decoder;
    bool MatchStep();

    const uint8_t* code_;
    uint64_t size_;
    uint64_t current_ = 0;
    uint64_t next_ = 0;
    uint64_t base_;
    Disassembler::Decoder decoder_;
    uint64_t step_ = 0;
    uint64_t start_ = 0;
    uint64_t decoded_ = 0;
};

// The cheap test in front of a walk: false only for code in which the EICAR pattern can
// never match, so a walk (and the opening of a decoder) can be skipped for it. Code that
// passes may still not match. It reads no further than a walk could decode before the
// program's jump: kMaxInstructions instructions of the longest length.
bool MayHoldEicarProgram(const uint8_t* code, uint64_t size) noexcept;

}  // namespace Umbrane::Emulation
