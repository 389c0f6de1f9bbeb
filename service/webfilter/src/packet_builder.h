// The packets the packet threads send of their own, in place of one they block: an ICMP
// port unreachable back to the sender of a datagram, the UDP datagram that carries a forged
// DNS answer, and the TCP segments that end a blocked web request (a reset to the server,
// the block page and a closing segment to the client). Each is an IPv4 packet with a
// 20-byte header (TTL 64; identification 0xDEAD, the segments' 0), built whole with its
// checksums from the ends of the packet it answers.
//
// Pure functions over caller-owned bytes; a ForgedSegment is one thread's at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace Velnor::NetFilter {

// A packet's two ends: IPv4 addresses (4 bytes each, as on the wire, borrowed) and ports.
struct PacketEnds {
    const uint8_t* source = nullptr;
    const uint8_t* destination = nullptr;
    uint16_t sourcePort = 0, destinationPort = 0;
    // The ends of an answer to such a packet.
    PacketEnds Reversed() const { return {destination, source, destinationPort, sourcePort}; }
};

// ICMP port unreachable back to the sender of the IPv4 datagram `packet` (`length` bytes, its
// header `ipHeaderLength` of them), quoting that header and the 8 bytes after it (fewer
// where the datagram is shorter).
std::vector<uint8_t> PortUnreachable(const uint8_t* packet, size_t length, size_t ipHeaderLength);

// The bytes a UDP datagram takes besides its payload: the IPv4 and UDP headers.
inline constexpr size_t kUdpPacketOverhead = 28;
// The UDP datagram carrying `payload` (`size` bytes, kUdpPacketOverhead + size at most
// 0xFFFF) between `ends`, written to `out` (kUdpPacketOverhead + size bytes).
void BuildUdpPacket(uint8_t* out, const PacketEnds& ends, const uint8_t* payload, size_t size);

// A TCP segment without options (its window 0), made once and sent many times: each Fill
// writes its ends, its sequence and acknowledgement numbers and its checksums.
class ForgedSegment {
  public:
    // `flags`: the flags byte (0x14 RST ACK, 0x18 PSH ACK, 0x11 FIN ACK); `payload` its data.
    explicit ForgedSegment(uint8_t flags, std::string_view payload = {});
    // The segment to send, valid until the next Fill.
    std::span<const uint8_t> Fill(const PacketEnds& ends, uint32_t sequence, uint32_t acknowledgement);

  private:
    std::vector<uint8_t> bytes_;
};

}  // namespace Velnor::NetFilter
