// The packets the packet threads send of their own, byte for byte with their checksums: the
// ICMP port unreachable (a quote cut at the datagram's end, an IP header with options
// quoted whole), the forged DNS answer's UDP datagram, and the segments of a blocked web
// request, filled again and again from one segment.
#include "packet_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin/string_util.h"
#include "packet_headers.h"

namespace {

using namespace Velnor::NetFilter;

std::vector<uint8_t> Copy(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

std::vector<uint8_t> Bytes(std::string_view hex) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(Kestrin::StringUtil::FromHex(hex, bytes)) << hex;
    return bytes;
}

// A datagram from 10.0.0.2:54321 to 93.184.216.34:8080 with nine bytes of payload.
const std::vector<uint8_t> kDatagram = {0x45, 0, 0, 0x25, 0x12, 0x34, 0x40, 0, 64, 17, 0, 0, 10, 0, 0, 2, 93, 184,
                                        216, 34, 0xd4, 0x31, 0x1f, 0x90, 0, 0x11, 0, 0, 'h', 'e', 'l', 'l', 'o',
                                        '!', '!', '!', '!'};
// A DNS query from 192.168.1.7:12345 to 8.8.8.8:53, its payload left out.
const std::vector<uint8_t> kQuery = {0x45, 0, 0, 0x1c, 0, 1, 0, 0, 64, 17, 0, 0, 192, 168, 1, 7, 8, 8, 8, 8,
                                     0x30, 0x39, 0, 53, 0, 8, 0, 0};
// A datagram whose IP header carries four bytes of options, shorter than the quote.
const std::vector<uint8_t> kWithOptions = {0x46, 0, 0, 0x1e, 0, 2, 0, 0, 64, 17, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1,
                                           1, 1, 1, 0, 0x04, 0xd2, 0x16, 0x2e, 0, 6};
constexpr char kPage[] = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n\r\n<!doctype "
                         "html>\n<html>\n\t<head>\n\t</head>\n\t<body>\n\t</body>\n</html>\n";

TEST(PacketBuilder, EachPacketIsBuiltWholeWithItsChecksums) {
    const uint8_t answer[] = {0xab, 0xcd, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
    std::vector<uint8_t> udp(kUdpPacketOverhead + sizeof answer);
    BuildUdpPacket(udp.data(), PacketEnds{kQuery.data() + 12, kQuery.data() + 16, 12345, 53}.Reversed(), answer,
                   sizeof answer);
    // The client's request: 10.0.0.2:54321 to the server's port 80.
    const PacketEnds toServer{kDatagram.data() + 12, kDatagram.data() + 16, 0xd431, 80};
    ForgedSegment reset(0x14), page(0x18, std::string_view(kPage, 128)), closing(0x11);
    // One segment filled twice: nothing of the first fill stays.
    reset.Fill(toServer.Reversed(), 7, 7);
    const std::vector<uint8_t> resetBytes = Copy(reset.Fill(toServer, 0x01020304, 0xa0b0c0d0));
    const std::vector<uint8_t> pageBytes = Copy(page.Fill(toServer.Reversed(), 0xa0b0c0d0, 0x01020304 + 77));
    const std::vector<uint8_t> closingBytes =
        Copy(closing.Fill(toServer.Reversed(), 0xa0b0c0d0 + 128, 0x01020304 + 77));

    const struct {
        const char* what;
        std::vector<uint8_t> built;
        std::string_view bytes;  // the whole packet, or (page) its headers, in hexadecimal
    } rows[] = {
        {"port unreachable: the header and 8 bytes quoted",
         PortUnreachable(kDatagram.data(), kDatagram.size(), 20),
         "45000038dead000040015c3b5db8d8220a0000020303f1e100000000"
         "4500002512344000401100000a0000025db8d822d4311f9000110000"},
        {"port unreachable: a header with options, the datagram shorter than the quote",
         PortUnreachable(kWithOptions.data(), kWithOptions.size(), 24),
         "4500003adead0000400188130a0000010a000002030345c100000000"
         "4600001e00020000401100000a0000020a0000010101010004d2162e0006"},
        {"the DNS answer's datagram", udp,
         "45000028dead00004011ca5808080808c0a80107003530390014d048abcd81800001000100000000"},
        {"the reset to the server", resetBytes,
         "450000280000000040063af40a0000025db8d822d431005001020304a0b0c0d05014000035eb0000"},
        {"the closing segment to the client", closingBytes,
         "450000280000000040063af45db8d8220a0000020050d431a0b0c150010203515011000035210000"},
        {"the block page's headers", std::vector<uint8_t>(pageBytes.begin(), pageBytes.begin() + 40),
         "450000a80000000040063a745db8d8220a0000020050d431a0b0c0d0010203515018000040cf0000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.built, Bytes(row.bytes));
    }
    ASSERT_EQ(pageBytes.size(), 168u);
    EXPECT_EQ(std::string(pageBytes.begin() + 40, pageBytes.end()), std::string(kPage, 128));
    // Every checksum is right already: writing them anew changes nothing.
    for (std::vector<uint8_t> packet : {udp, resetBytes, pageBytes, closingBytes,
                                        PortUnreachable(kDatagram.data(), kDatagram.size(), 20)}) {
        const std::vector<uint8_t> sent = packet;
        EXPECT_EQ(CalcChecksums(packet.data(), packet.size(), 0), 2);
        EXPECT_EQ(packet, sent);
    }
}

}  // namespace
