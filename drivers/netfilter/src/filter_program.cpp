#include "netfilter/filter_program.h"

#include <array>

#include "field_test.h"

namespace netfilter {
namespace {

constexpr uint32_t kAny = 0xFFFFFFFF;

// Largest argument START_FILTER accepts, by field id.
constexpr std::array<uint32_t, kFieldCount> kFieldMax = {
    1,     1,     1,     kAny,  kAny,  1,     1,     1,     1,     1,      // 0-9
    1,     15,    255,   65535, 65535, 1,     1,     8191,  255,   255,    // 10-19
    65535, kAny,  kAny,  255,   0xFFFFF, 65535, 255, 255,   kAny,  kAny,   // 20-29
    255,   255,   65535, kAny,  255,   255,   65535, kAny,  65535, 65535,  // 30-39
    kAny,  kAny,  15,    1,     1,     1,     1,     1,     1,     65535,  // 40-49
    65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535,                // 50-57
};

enum HeaderClass { kNone, kIpv4, kIpv6, kIcmp, kIcmpv6, kTcp, kUdp };

HeaderClass ClassOf(uint8_t field) {
    if (field <= 10) return kNone;
    if (field <= 22) return kIpv4;
    if (field <= 29) return kIpv6;
    if (field <= 33) return kIcmp;
    if (field <= 37) return kIcmpv6;
    if (field <= 52) return kTcp;
    return kUdp;
}

// Compares two 128-bit values given most significant word first.
bool Compare128(uint8_t test, const std::array<uint32_t, 4>& value, const std::array<uint32_t, 4>& arg) {
    int order = 0;
    for (int i = 0; i < 4 && order == 0; ++i)
        order = value[i] < arg[i] ? -1 : value[i] > arg[i] ? 1 : 0;
    return TestHolds(test, uint32_t(order + 1), 1);
}

uint32_t Be16(std::span<const uint8_t> b, size_t at) { return uint32_t(b[at]) << 8 | b[at + 1]; }
uint32_t Be32(std::span<const uint8_t> b, size_t at) { return Be16(b, at) << 16 | Be16(b, at + 2); }

bool HeaderPresent(const DecodedPacket& p, HeaderClass c) {
    switch (c) {
        case kNone: return true;
        case kIpv4: return p.ipv4;
        case kIpv6: return p.ipv6;
        case kIcmp: return p.icmp;
        case kIcmpv6: return p.icmpv6;
        case kTcp: return p.tcp;
        case kUdp: return p.udp;
    }
    return false;
}

uint32_t Saturated(size_t whole, size_t part) { return whole > part ? uint32_t(whole - part) : 0; }

// The field's value; the caller has checked that its header is present.
uint32_t FieldValue(const DecodedPacket& p, uint8_t field) {
    auto b = p.bytes;
    size_t t = p.transport;
    switch (field) {
        case 0: return 0;
        case 1: return p.context.direction == 1;
        case 2: return p.context.direction != 1;
        case 3: return p.context.interfaceIndex;
        case 4: return p.context.subInterfaceIndex;
        case 5: return p.ipv4;
        case 6: return p.ipv6;
        case 7: return p.icmp;
        case 8: return p.tcp;
        case 9: return p.udp;
        case 10: return p.icmpv6;
        case 11: return b[0] & 0x0F;
        case 12: return b[1];
        case 13: return Be16(b, 2);
        case 14: return Be16(b, 4);
        case 15: return (b[6] & 0x40) != 0;
        case 16: return (b[6] & 0x20) != 0;
        case 17: return Be16(b, 6) & 0x1FFF;
        case 18: return b[8];
        case 19: return b[9];
        case 20: return (p.context.checksumValid & kIpv4ChecksumValid) ? Be16(b, 10) : 0;
        case 21: return Be32(b, 12);
        case 22: return Be32(b, 16);
        case 23: return (Be16(b, 0) >> 4) & 0xFF;
        case 24: return Be32(b, 0) & 0xFFFFF;
        case 25: return Be16(b, 4);
        case 26: return b[6];
        case 27: return b[7];
        case 30: case 34: return b[t];
        case 31: case 35: return b[t + 1];
        case 32: case 36: return Be16(b, t + 2);
        case 33: case 37: return Be32(b, t + 4);
        case 38: return Be16(b, t);
        case 39: return Be16(b, t + 2);
        case 40: return Be32(b, t + 4);
        case 41: return Be32(b, t + 8);
        case 42: return b[t + 12] >> 4;
        case 43: return (b[t + 13] & 0x20) != 0;
        case 44: return (b[t + 13] & 0x10) != 0;
        case 45: return (b[t + 13] & 0x08) != 0;
        case 46: return (b[t + 13] & 0x04) != 0;
        case 47: return (b[t + 13] & 0x02) != 0;
        case 48: return (b[t + 13] & 0x01) != 0;
        case 49: return Be16(b, t + 14);
        case 50: return (p.context.checksumValid & kTcpChecksumValid) ? Be16(b, t + 16) : 0;
        case 51: return Be16(b, t + 18);
        // A data offset that reaches past the packet leaves no payload (not a wrapped length).
        case 52: return Saturated(b.size(), t + 4 * size_t(b[t + 12] >> 4));
        case 53: return Be16(b, t);
        case 54: return Be16(b, t + 2);
        case 55: return Be16(b, t + 4);
        case 56: return (p.context.checksumValid & kUdpChecksumValid) ? Be16(b, t + 6) : 0;
        case 57: return Saturated(b.size(), t + 8);
    }
    return 0;
}

std::array<uint32_t, 4> Address128(const DecodedPacket& p, size_t at) {
    return {Be32(p.bytes, at), Be32(p.bytes, at + 4), Be32(p.bytes, at + 8), Be32(p.bytes, at + 12)};
}

}  // namespace

bool ValidateProgram(std::span<const Instruction> program) {
    if (program.empty() || program.size() > kMaxProgram) return false;
    auto targetOk = [&](size_t i, uint16_t t) {
        return t == kAccept || t == kReject || (t > i && t < program.size());
    };
    for (size_t i = 0; i < program.size(); ++i) {
        const Instruction& in = program[i];
        if (in.field >= kFieldCount || in.test > 5) return false;
        if (!targetOk(i, in.success) || !targetOk(i, in.failure)) return false;
        if (in.field != 28 && in.field != 29 && (in.arg[1] | in.arg[2] | in.arg[3]) != 0) return false;
        if (in.arg[0] > kFieldMax[in.field]) return false;
    }
    return true;
}

std::optional<DecodedPacket> DecodePacket(std::span<const uint8_t> bytes, const PacketContext& context) {
    if (bytes.size() < 20) return std::nullopt;
    DecodedPacket p;
    p.bytes = bytes;
    p.context = context;
    size_t length = bytes.size();
    uint8_t version = bytes[0] >> 4;
    if (version == 4) {
        size_t headerLength = size_t(bytes[0] & 0x0F) * 4;
        if (headerLength < 20 || Be16(bytes, 2) != length || length < headerLength) return std::nullopt;
        p.ipv4 = true;
        p.transport = headerLength;
        p.protocol = bytes[9];
    } else if (version == 6) {
        if (length < 40 || Be16(bytes, 4) + 40 != length) return std::nullopt;
        p.ipv6 = true;
        uint8_t next = bytes[6];
        size_t at = 40;
        bool found = true;
        // Each step moves forward by at least 8 bytes, so the walk ends.
        while (next == 0 || next == 43 || next == 60 || next == 44 || next == 51) {
            if (length - at < 2) {
                found = false;
                break;
            }
            size_t size = next == 44 ? 8 : next == 51 ? (size_t(bytes[at + 1]) + 2) * 4
                                                      : (size_t(bytes[at + 1]) + 1) * 8;
            if (size > length - at) {
                found = false;
                break;
            }
            next = bytes[at];
            at += size;
        }
        if (!found) return p;
        p.transport = at;
        p.protocol = next;
    } else {
        return std::nullopt;
    }
    size_t room = length - p.transport;
    switch (p.protocol) {
        case 1: p.icmp = room >= 8; break;
        case 6: p.tcp = room >= 20; break;
        case 17: p.udp = room >= 8; break;
        case 58: p.icmpv6 = room >= 8; break;
        default: break;
    }
    return p;
}

bool Evaluate(std::span<const Instruction> program, const DecodedPacket& packet) {
    size_t at = 0;
    for (int step = 0; step < kMaxSteps; ++step) {
        if (at == kAccept) return true;
        if (at == kReject || at >= program.size()) return false;
        const Instruction& in = program[at];
        bool holds = false;
        if (in.field < kFieldCount && HeaderPresent(packet, ClassOf(in.field))) {
            if (in.field == 28 || in.field == 29) {
                holds = Compare128(in.test, Address128(packet, in.field == 28 ? 8 : 24),
                                   {in.arg[3], in.arg[2], in.arg[1], in.arg[0]});
            } else {
                holds = TestHolds(in.test, FieldValue(packet, in.field), in.arg[0]);
            }
        }
        at = holds ? in.success : in.failure;
    }
    return false;
}

bool Matches(std::span<const Instruction> program, std::span<const uint8_t> bytes,
             const PacketContext& context) {
    auto packet = DecodePacket(bytes, context);
    return packet && Evaluate(program, *packet);
}

bool CanAccept(std::span<const Instruction> program, uint8_t field, uint32_t value) {
    // Targets only lead forward, so one pass from the last instruction back decides every
    // instruction once: the memo replaces the walk over all paths.
    std::vector<char> reaches(program.size(), 0);
    auto at = [&](uint16_t target) {
        if (target == kAccept) return true;
        if (target >= program.size()) return false;
        return reaches[target] != 0;
    };
    for (size_t i = program.size(); i-- > 0;) {
        const Instruction& in = program[i];
        if (in.field == field) {
            reaches[i] = at(TestHolds(in.test, value, in.arg[0]) ? in.success : in.failure);
        } else {
            reaches[i] = at(in.success) || at(in.failure);
        }
    }
    return !program.empty() && reaches[0];
}

LayerNeeds AnalyseProgram(std::span<const Instruction> program, uint8_t layer) {
    LayerNeeds needs;
    if (!CanAccept(program, 0, 0)) return needs;
    bool inbound = CanAccept(program, 1, 1) && CanAccept(program, 2, 0);
    bool outbound = CanAccept(program, 2, 1) && CanAccept(program, 1, 0);
    bool ipv4 = CanAccept(program, 5, 1) && CanAccept(program, 6, 0);
    bool ipv6 = CanAccept(program, 6, 1) && CanAccept(program, 5, 0);
    if (layer == 0) {
        needs.inboundIpv4 = inbound && ipv4;
        needs.outboundIpv4 = outbound && ipv4;
        needs.inboundIpv6 = inbound && ipv6;
        needs.outboundIpv6 = outbound && ipv6;
    } else {
        needs.forwardIpv4 = ipv4;
        needs.forwardIpv6 = ipv6;
    }
    return needs;
}

}  // namespace netfilter
