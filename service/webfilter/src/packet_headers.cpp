#include "packet_headers.h"

#include <cstring>

namespace Velnor::NetFilter {

namespace {

void ParseTransport(PacketHeaders& h, const uint8_t* t, size_t remaining, bool v4) {
    auto setPayload = [&](size_t headerLength) {
        h.transportLength = remaining;
        h.payloadLength = remaining - headerLength;
        h.payload = h.payloadLength ? t + headerLength : nullptr;
    };
    switch (h.protocol) {
        case 1:
            if (v4 && remaining >= 8) h.icmp = t, setPayload(8);
            break;
        case 58:
            if (!v4 && remaining >= 8) h.icmpv6 = t, setPayload(8);
            break;
        case 6:
            if (remaining >= 20) {
                size_t offset = size_t(t[12] >> 4) * 4;
                if (offset >= 20 && offset <= remaining) h.tcp = t, setPayload(offset);
            }
            break;
        case 17:
            if (remaining >= 8 && Read16(t + 4) == remaining) h.udp = t, setPayload(8);
            break;
        default:
            break;
    }
}

}  // namespace

PacketHeaders ParsePacket(const uint8_t* packet, size_t length) {
    PacketHeaders h;
    if (packet == nullptr || length < 1) return h;
    const int version = packet[0] >> 4;
    if (version == 4) {
        if (length < 20) return h;
        const size_t ihl = size_t(packet[0] & 0x0F) * 4;
        if (ihl < 20 || length < ihl || Read16(packet + 2) != length) return h;
        h.ipv4 = packet;
        h.ipHeaderLength = ihl;
        h.protocol = packet[9];
        ParseTransport(h, packet + ihl, length - ihl, true);
    } else if (version == 6) {
        if (length < 40 || Read16(packet + 4) != length - 40) return h;
        h.ipv6 = packet;
        size_t offset = 40;
        uint8_t next = packet[6];
        for (;;) {
            if (length - offset <= 2) {
                next = 59;
                break;
            }
            size_t extension = 0;
            if (next == 0 || next == 43 || next == 60)
                extension = size_t(packet[offset + 1]) * 8 + 8;
            else if (next == 44)
                extension = 8;
            else if (next == 51)
                extension = size_t(packet[offset + 1]) * 4 + 8;
            else
                break;
            if (extension >= length - offset) {
                next = 59;
                break;
            }
            next = packet[offset];
            offset += extension;
        }
        h.protocol = next;
        h.ipHeaderLength = offset;
        if (next != 59) ParseTransport(h, packet + offset, length - offset, false);
    }
    return h;
}

uint16_t InternetChecksum(const uint8_t* data, size_t length, uint32_t partial) {
    uint64_t sum = partial;
    size_t i = 0;
    for (; i + 1 < length; i += 2) sum += Read16(data + i);
    if (i < length) sum += uint32_t(data[i]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

namespace {

// The pseudo-header's sum for a transport checksum.
uint32_t PseudoSum(const PacketHeaders& h, uint8_t protocol, size_t transportLength) {
    uint32_t sum = 0;
    auto add = [&](const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; i += 2) sum += Read16(p + i);
    };
    if (h.ipv4) {
        add(h.ipv4 + 12, 8);
        sum += protocol;
        sum += uint32_t(transportLength);
    } else {
        add(h.ipv6 + 8, 32);
        sum += uint32_t(transportLength >> 16) + uint32_t(transportLength & 0xFFFF);
        sum += protocol;
    }
    return sum;
}

}  // namespace

int CalcChecksums(uint8_t* packet, size_t length, uint32_t flags) {
    using namespace ChecksumFlags;
    if ((flags & 0x1F) == 0x1F) return 0;
    const PacketHeaders h = ParsePacket(packet, length);
    const bool onlyZero = flags & kOnlyWhereZero;
    int written = 0;
    auto write = [&](uint8_t* field, auto compute) {
        if (onlyZero && Read16(field) != 0) return;
        Write16(field, 0);
        Write16(field, compute());
        ++written;
    };
    if (h.ipv4 && !(flags & kLeaveIp)) {
        write(packet + 10, [&] { return InternetChecksum(packet, h.ipHeaderLength); });
    }
    uint8_t* t = packet + h.ipHeaderLength;
    const size_t n = h.transportLength;
    if (h.icmp && !(flags & kLeaveIcmp)) write(t + 2, [&] { return InternetChecksum(t, n); });
    if (h.icmpv6 && !(flags & kLeaveIcmpv6))
        write(t + 2, [&] { return InternetChecksum(t, n, PseudoSum(h, 58, n)); });
    if (h.tcp && !(flags & kLeaveTcp))
        write(t + 16, [&] { return InternetChecksum(t, n, PseudoSum(h, 6, n)); });
    if (h.udp && !(flags & kLeaveUdp)) {
        write(t + 6, [&] {
            uint16_t sum = InternetChecksum(t, n, PseudoSum(h, 17, n));
            return sum == 0 && h.ipv4 ? uint16_t(0xFFFF) : sum;
        });
    }
    return written;
}

}  // namespace Velnor::NetFilter
