#include "umbrane/instruction_walker.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Umbrane::Disassembler::detail {

class CsHandleImpl {
  public:
    CsHandleImpl() = default;
    CsHandleImpl(const CsHandleImpl&) = delete;
    CsHandleImpl& operator=(const CsHandleImpl&) = delete;
    ~CsHandleImpl() {
        if (handle != 0) cs_close(&handle);
    }
    csh handle = 0;
};

class InstructionImpl {
  public:
    explicit InstructionImpl(std::shared_ptr<CsHandleImpl> h)
        : handle(std::move(h)), insn(cs_malloc(handle->handle)) {}
    InstructionImpl(const InstructionImpl&) = delete;
    InstructionImpl& operator=(const InstructionImpl&) = delete;
    ~InstructionImpl() {
        if (insn) cs_free(insn, 1);
    }
    std::shared_ptr<CsHandleImpl> handle;
    cs_insn* insn;
    bool decoded = false;
};

}  // namespace Umbrane::Disassembler::detail

namespace Umbrane::Emulation {

namespace {

bool IsPrefix(uint8_t b) {
    switch (b) {
        case 0x26:
        case 0x2E:
        case 0x36:
        case 0x3E:
        case 0x64:
        case 0x65:
        case 0x66:
        case 0x67:
        case 0xF0:
        case 0xF2:
        case 0xF3:
            return true;
        default:
            return false;
    }
}

std::string AccessViolationMessage(uint64_t address) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "Access violation at address 0x%08llx",
                  static_cast<unsigned long long>(address));
    return buffer;
}

}  // namespace

AccessViolationException::AccessViolationException(uint64_t address)
    : EmulatorException(3, AccessViolationMessage(address)), address_(address) {}

}  // namespace Umbrane::Emulation

namespace Umbrane::Disassembler {

Decoder::Decoder(int mode) : handle_(std::make_shared<detail::CsHandleImpl>()) {
    status_ = cs_open(CS_ARCH_X86, static_cast<cs_mode>(mode), &handle_->handle);
    if (status_ != CS_ERR_OK) return;
    if (handle_->handle == 0) {
        status_ = 4;
        return;
    }
    cs_option(handle_->handle, CS_OPT_DETAIL, CS_OPT_ON);
    current_ = std::make_shared<detail::InstructionImpl>(handle_);
    if (!current_->insn) {
        current_.reset();
        status_ = CS_ERR_MEM;
    }
}

Decoder::~Decoder() {
    // The instruction goes before the handle it was allocated for.
    current_.reset();
    handle_.reset();
}

bool Decoder::Next(Emulation::CodeWalker& w) {
    if (status_ != 0 || !current_) return false;
    current_->decoded = false;
    if (w.next_ >= w.size_ || w.decoded_ >= Emulation::CodeWalker::kMaxInstructions) return false;
    ++w.decoded_;
    const uint8_t* code = w.code_ + w.next_;
    size_t available = static_cast<size_t>(w.size_ - w.next_);
    uint64_t address = w.next_ + w.base_;
    if (!cs_disasm_iter(handle_->handle, &code, &available, &address, current_->insn)) return false;
    const uint64_t next = address - w.base_;
    if (next > w.size_) throw std::out_of_range("Relative address is out of range");
    current_->decoded = true;
    w.current_ = w.next_;
    w.next_ = next;
    return true;
}

namespace {

const cs_x86_op* Operand(const detail::InstructionImpl* current, int i) {
    if (!current || !current->decoded || !current->insn->detail) return nullptr;
    const cs_x86& x86 = current->insn->detail->x86;
    if (i < 0 || i >= x86.op_count) return nullptr;
    return &x86.operands[i];
}

}  // namespace

unsigned Decoder::InstructionId() const noexcept {
    return current_ && current_->decoded ? current_->insn->id : 0;
}

bool Decoder::HasOperandCount(int count) const noexcept {
    if (!current_ || !current_->decoded || !current_->insn->detail) return false;
    return current_->insn->detail->x86.op_count == count;
}

bool Decoder::IsRegister(int operand, unsigned reg) const noexcept {
    const cs_x86_op* op = Operand(current_.get(), operand);
    return op && op->type == X86_OP_REG && static_cast<unsigned>(op->reg) == reg;
}

bool Decoder::IsImmediate(int operand, int64_t value) const noexcept {
    const cs_x86_op* op = Operand(current_.get(), operand);
    return op && op->type == X86_OP_IMM && op->imm == value;
}

bool Decoder::IsImmediate16(int operand, uint64_t value) const noexcept {
    const cs_x86_op* op = Operand(current_.get(), operand);
    return op && op->type == X86_OP_IMM &&
           (static_cast<uint64_t>(op->imm) & 0xFFFF) == (value & 0xFFFF);
}

bool Decoder::IsMemory(int operand, const MemoryOperand& e) const noexcept {
    const cs_x86_op* op = Operand(current_.get(), operand);
    if (!op || op->type != X86_OP_MEM) return false;
    const x86_op_mem& m = op->mem;
    return static_cast<unsigned>(m.segment) == e.segment &&
           static_cast<unsigned>(m.base) == e.base && static_cast<unsigned>(m.index) == e.index &&
           (e.index == 0 || m.scale == e.scale) && m.disp == e.displacement;
}

}  // namespace Umbrane::Disassembler

namespace Umbrane::Emulation {

CodeWalker::CodeWalker(const uint8_t* code, uint64_t size, uint64_t baseAddress, int mode)
    : code_(code), size_(code ? size : 0), base_(baseAddress), decoder_(mode) {}

bool CodeWalker::Step() {
    if (step_ > kSteps) return false;
    try {
        if (!decoder_.Next(*this)) return false;
        if (step_ == 0) {
            if (decoder_.InstructionId() == X86_INS_NOP) return true;
            start_ = current_;
            step_ = 1;
        }
        if (!MatchStep()) return false;
    } catch (const std::exception&) {
        return false;
    }
    ++step_;
    return true;
}

bool CodeWalker::JumpTo(uint64_t target) {
    if (target < base_) throw AccessViolationException(target);
    if (target - base_ > size_) return false;
    current_ = next_;
    next_ = target - base_;
    return true;
}

bool CodeWalker::Run() {
    while (step_ <= kSteps && Step()) {
    }
    return Matched();
}

bool CodeWalker::MatchStep() {
    using Disassembler::MemoryOperand;
    const Disassembler::Decoder& d = decoder_;
    const unsigned id = d.InstructionId();
    auto is = [&](unsigned insn, int operands) {
        return id == insn && d.HasOperandCount(operands);
    };
    auto reg1 = [&](unsigned insn, unsigned reg) { return is(insn, 1) && d.IsRegister(0, reg); };
    auto regImm = [&](unsigned insn, unsigned reg, int64_t imm) {
        return is(insn, 2) && d.IsRegister(0, reg) && d.IsImmediate(1, imm);
    };
    const MemoryOperand atBx{0, X86_REG_BX, 0, 1, 0};
    switch (step_) {
        case 1:
            return reg1(X86_INS_POP, X86_REG_AX);
        case 2:
            return regImm(X86_INS_XOR, X86_REG_AX, 0x214F);
        case 3:
            return reg1(X86_INS_PUSH, X86_REG_AX);
        case 4:
            return is(X86_INS_AND, 2) && d.IsRegister(0, X86_REG_AX) &&
                   d.IsImmediate16(1, 0x4140 + start_);
        case 5:
            return reg1(X86_INS_PUSH, X86_REG_AX);
        case 6:
            return reg1(X86_INS_POP, X86_REG_BX);
        case 7:
            return regImm(X86_INS_XOR, X86_REG_AL, 0x5C);
        case 8:
            return reg1(X86_INS_PUSH, X86_REG_AX);
        case 9:
            return reg1(X86_INS_POP, X86_REG_DX);
        case 10:
            return reg1(X86_INS_POP, X86_REG_AX);
        case 11:
            return regImm(X86_INS_XOR, X86_REG_AX, 0x2834);
        case 12:
            return reg1(X86_INS_PUSH, X86_REG_AX);
        case 13:
            return reg1(X86_INS_POP, X86_REG_SI);
        case 14:
        case 17:
            return is(X86_INS_SUB, 2) && d.IsMemory(0, atBx) && d.IsRegister(1, X86_REG_SI);
        case 15:
        case 16:
            return reg1(X86_INS_INC, X86_REG_BX);
        case 18:
            return is(X86_INS_JGE, 1) && d.IsImmediate(0, static_cast<int64_t>(start_ + 0x40)) &&
                   JumpTo(start_ + 0x40);
        case 19:
            return reg1(X86_INS_DEC, X86_REG_AX);
        case 20:
            return is(X86_INS_SUB, 2) && d.IsRegister(0, X86_REG_CX) &&
                   d.IsMemory(1, MemoryOperand{0, X86_REG_BX, X86_REG_SI, 1, 0x2A});
        default:
            return false;
    }
}

bool MayHoldEicarProgram(const uint8_t* code, uint64_t size) noexcept {
    if (!code || size < 2) return false;
    // The walk decodes from offset 0 and matches only when its first instructions are
    // `nop`s followed by `pop ax`. After its prefixes, such an instruction's opcode byte is
    // 0x90 (nop), 0x0F (the multi-byte and hint nops), 0x58 (pop ax) or 0x8F (pop r/m);
    // an instruction may carry at most 14 prefixes. Most files fail here at their first
    // byte.
    uint64_t i = 0;
    while (i < size && i < 14 && IsPrefix(code[i])) ++i;
    if (i >= size) return false;
    const uint8_t opcode = code[i];
    if (opcode != 0x90 && opcode != 0x0F && opcode != 0x58 && opcode != 0x8F) return false;
    // Every match then decodes, in this order and before its one jump, `xor ax, 0x214F`
    // and `xor ax, 0x2834`. x86 carries a 16-bit immediate literally, little-endian, in
    // the instruction's bytes (no sign-extended 8-bit form can give these values, and an
    // operand-size prefix would name EAX instead), and the walker decodes only the
    // window's bytes at rising offsets until the jump, at most kMaxInstructions of them.
    // So a window without the bytes 4F 21 followed later by 34 28 within the reach of
    // that many instructions can never match.
    const uint64_t reach =
        std::min(size, CodeWalker::kMaxInstructions * CodeWalker::kMaxInstructionLength);
    const void* first = memmem(code, reach, "\x4F\x21", 2);
    if (!first) return false;
    const uint64_t after = static_cast<const uint8_t*>(first) - code + 2;
    return memmem(code + after, reach - after, "\x34\x28", 2) != nullptr;
}

}  // namespace Umbrane::Emulation
