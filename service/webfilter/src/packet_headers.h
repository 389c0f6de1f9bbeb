// The headers of a diverted packet (IPv4 or IPv6, then ICMP, ICMPv6, TCP or UDP), the
// Internet checksum and the checksum writer the packet thread uses before it sends.
//
// Pure functions over caller-owned bytes; every read stays inside the given length.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Velnor::NetFilter {

// Pointers into the packet, null when absent.
struct PacketHeaders {
    const uint8_t* ipv4 = nullptr;
    const uint8_t* ipv6 = nullptr;
    const uint8_t* icmp = nullptr;
    const uint8_t* icmpv6 = nullptr;
    const uint8_t* tcp = nullptr;
    const uint8_t* udp = nullptr;
    const uint8_t* payload = nullptr;
    size_t ipHeaderLength = 0;  // bytes up to the transport header
    size_t transportLength = 0;  // bytes from the transport header to the end
    size_t payloadLength = 0;
    uint8_t protocol = 59;  // 59: no transport header
};

PacketHeaders ParsePacket(const uint8_t* packet, size_t length);

// RFC 1071 over the bytes, starting from a partial sum (not yet folded).
uint16_t InternetChecksum(const uint8_t* data, size_t length, uint32_t partial = 0);

namespace ChecksumFlags {
inline constexpr uint32_t kLeaveIp = 1, kLeaveIcmp = 2, kLeaveIcmpv6 = 4, kLeaveTcp = 8,
                          kLeaveUdp = 16, kOnlyWhereZero = 0x800;
}

// Writes the checksums of the packet's headers; the number written.
int CalcChecksums(uint8_t* packet, size_t length, uint32_t flags);

inline uint16_t Read16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t Read32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void Write16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
inline void Write32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

}  // namespace Velnor::NetFilter
