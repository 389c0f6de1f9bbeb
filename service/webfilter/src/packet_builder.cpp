#include "packet_builder.h"

#include <algorithm>
#include <cstring>

#include "packet_headers.h"

namespace Velnor::NetFilter {

namespace {

constexpr size_t kIpHeader = 20;
constexpr uint16_t kOwnIdentification = 0xDEAD;
constexpr uint8_t kTimeToLive = 64;
constexpr uint8_t kIcmp = 1, kTcp = 6, kUdp = 17;
constexpr size_t kTcpHeader = 20;

// The IPv4 header of a packet of `total` bytes (no options; its checksum left to
// CalcChecksums).
void WriteIpv4(uint8_t* p, size_t total, uint16_t identification, uint8_t protocol, const PacketEnds& ends) {
    p[0] = 0x45;
    Write16(p + 2, uint16_t(total));
    Write16(p + 4, identification);
    p[8] = kTimeToLive;
    p[9] = protocol;
    std::memcpy(p + 12, ends.source, 4);
    std::memcpy(p + 16, ends.destination, 4);
}

}  // namespace

std::vector<uint8_t> PortUnreachable(const uint8_t* packet, size_t length, size_t ipHeaderLength) {
    // The ICMP header (type 3 destination unreachable, code 3 port), then the quote.
    const size_t quoted = std::min(length, ipHeaderLength + 8);
    std::vector<uint8_t> icmp(kIpHeader + 8 + quoted, 0);
    WriteIpv4(icmp.data(), icmp.size(), kOwnIdentification, kIcmp, PacketEnds{packet + 12, packet + 16}.Reversed());
    icmp[20] = 3;
    icmp[21] = 3;
    std::memcpy(icmp.data() + 28, packet, quoted);
    CalcChecksums(icmp.data(), icmp.size(), 0);
    return icmp;
}

void BuildUdpPacket(uint8_t* out, const PacketEnds& ends, const uint8_t* payload, size_t size) {
    const size_t total = kUdpPacketOverhead + size;
    std::memset(out, 0, kUdpPacketOverhead);
    WriteIpv4(out, total, kOwnIdentification, kUdp, ends);
    Write16(out + 20, ends.sourcePort);
    Write16(out + 22, ends.destinationPort);
    Write16(out + 24, uint16_t(8 + size));
    if (size != 0) std::memcpy(out + kUdpPacketOverhead, payload, size);
    CalcChecksums(out, total, 0);
}

ForgedSegment::ForgedSegment(uint8_t flags, std::string_view payload)
    : bytes_(kIpHeader + kTcpHeader + payload.size(), 0) {
    uint8_t* t = bytes_.data();
    // The ends come with each fill.
    static constexpr uint8_t kNobody[4] = {};
    WriteIpv4(t, bytes_.size(), 0, kTcp, PacketEnds{kNobody, kNobody});
    t[32] = (kTcpHeader / 4) << 4;
    t[33] = flags;
    if (!payload.empty()) std::memcpy(t + kIpHeader + kTcpHeader, payload.data(), payload.size());
}

std::span<const uint8_t> ForgedSegment::Fill(const PacketEnds& ends, uint32_t sequence, uint32_t acknowledgement) {
    uint8_t* t = bytes_.data();
    std::memcpy(t + 12, ends.source, 4);
    std::memcpy(t + 16, ends.destination, 4);
    Write16(t + 20, ends.sourcePort);
    Write16(t + 22, ends.destinationPort);
    Write32(t + 24, sequence);
    Write32(t + 28, acknowledgement);
    // Those of the last fill are written anew.
    CalcChecksums(t, bytes_.size(), 0);
    return bytes_;
}

}  // namespace Velnor::NetFilter
