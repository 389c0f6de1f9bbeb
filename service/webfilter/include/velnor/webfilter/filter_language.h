// The packet-filter language: the text in which the service says which packets the network
// filter diverts to it, and the compiler that turns such a text into the filter program
// the device runs (at most 128 jump-linked comparison instructions).
//
// A compilation is pure and self-contained: fixed token and test arrays, one node pool
// allocated for the call and freed on every path, nothing kept afterwards. Thread-safe.
#pragma once

#include <cstdint>

#include "netfilter/protocol.h"

namespace Velnor::NetFilter {

using NetFilterInstruction = netfilter::Instruction;

inline constexpr uint32_t kMaxCompiledInstructions = 128;

// The one text the service compiles (two blanks before the second "&&" are part of it).
inline constexpr const char* ServiceFilterText =
    "outbound && ip && (udp.DstPort == 53 && udp.PayloadLength > 0) || "
    "(tcp.DstPort == 80  && tcp.PayloadLength > 0)";

// Error codes of a compilation result (the code sits in the high 32 bits, a text offset
// in the low 32 bits).
enum class FilterError : uint32_t {
    PoolFull = 1,
    TooDeep = 2,
    TooLong = 3,  // more than 381 tokens, or more than 128 tests after folding
    Lexical = 4,
    Syntax = 6,
    NoFieldLeaf = 8,
};
inline constexpr uint64_t FilterResult(FilterError code, uint32_t offset) {
    return (uint64_t(code) << 32) | offset;
}

// Compiles a NUL-terminated text. Returns 0 on success and then, when `program` is not
// null, writes 1 to 128 instructions into it (room for 128) and their number to `count`;
// on failure returns the error result and leaves both untouched. A null `program` only
// checks the text.
uint64_t CompileFilter(const char* text, NetFilterInstruction* program, uint32_t* count);

}  // namespace Velnor::NetFilter
