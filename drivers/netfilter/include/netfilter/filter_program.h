// Filter programs: the checks a program must pass before it runs, the decoding of an IP
// packet into the fields a program reads, the evaluation of a program over one packet, and
// the analysis that tells at which layers a program can match at all.
//
// Everything here is pure and bounded: the decoder reads only inside the packet's bytes,
// the evaluator runs at most 129 instructions, and the analysis is one backward pass per
// question (linear in the program), never a walk over all paths. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "netfilter/protocol.h"

namespace netfilter {

inline constexpr size_t kMaxProgram = 127;  // instructions START_FILTER accepts
inline constexpr uint8_t kFieldCount = 58;
inline constexpr int kMaxSteps = 129;

// The checks of START_FILTER: 1 to 127 instructions, known fields and tests, forward
// targets, arguments within each field's range.
bool ValidateProgram(std::span<const Instruction> program);

// Checksum-validity bits of a captured packet.
inline constexpr uint8_t kIpv4ChecksumValid = 1;
inline constexpr uint8_t kTcpChecksumValid = 2;
inline constexpr uint8_t kUdpChecksumValid = 4;

struct PacketContext {
    uint8_t direction = 0;  // 0 outbound (or forwarded), 1 inbound
    uint32_t interfaceIndex = 0;
    uint32_t subInterfaceIndex = 0;
    uint8_t checksumValid = 7;
};

// A packet decoded for evaluation: offsets into the bytes it was decoded from, which must
// outlive it.
struct DecodedPacket {
    std::span<const uint8_t> bytes;
    PacketContext context;
    bool ipv4 = false, ipv6 = false;
    size_t transport = 0;  // offset of the transport header (IP header and extensions skipped)
    uint8_t protocol = 0;  // transport protocol, 0 when none was found
    bool icmp = false, icmpv6 = false, tcp = false, udp = false;
};

// Empty when the packet can match nothing (too short, bad IPv4 or IPv6 header).
std::optional<DecodedPacket> DecodePacket(std::span<const uint8_t> bytes, const PacketContext& context);

// True when the program accepts the packet (reaches 129 within 129 steps).
bool Evaluate(std::span<const Instruction> program, const DecodedPacket& packet);
// Decodes and evaluates; a packet that does not decode does not match.
bool Matches(std::span<const Instruction> program, std::span<const uint8_t> bytes,
             const PacketContext& context);

// Where a program can accept: at which of the six layers it needs a hook.
struct LayerNeeds {
    bool inboundIpv4 = false, outboundIpv4 = false, inboundIpv6 = false, outboundIpv6 = false;
    bool forwardIpv4 = false, forwardIpv6 = false;
};
// layer 0: network (inbound and outbound), 1: forward.
LayerNeeds AnalyseProgram(std::span<const Instruction> program, uint8_t layer);
// Whether some path reaches accept when every test of `field` takes its real outcome for
// `value` and every other test may go either way.
bool CanAccept(std::span<const Instruction> program, uint8_t field, uint32_t value);

}  // namespace netfilter
