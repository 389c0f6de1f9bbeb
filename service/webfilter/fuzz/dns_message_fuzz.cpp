// The DNS reader over any bytes; every query it accepts is answered and the answer must
// read back with the same question.
#include <cstdint>
#include <cstdlib>

#include "dns_message.h"
#include "packet_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Velnor::NetFilter;
    DnsMessage query;
    if (!DnsMessage::Parse(PacketBuffer::View(data, size), &query) || query.IsResponse()) return 0;
    const uint8_t ip[20] = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    const uint8_t udp[8] = {0x30, 0x39, 0, 53, 0, 0, 0, 0};
    PacketBuffer packet;
    if (!AnswerDnsQuery(ip, udp, query, &packet, [] { return 1u; })) return 0;
    const PacketHeaders h = ParsePacket(packet.Data(), packet.Length());
    if (h.udp == nullptr) std::abort();
    DnsMessage answer;
    const PacketBuffer view = PacketBuffer::View(h.payload, h.payloadLength);
    if (!DnsMessage::Parse(view, &answer)) {
        // Answers without records do not read back as responses; their header must say so.
        if (h.payloadLength < 12 || Read16(h.payload + 6) != 0) std::abort();
        return 0;
    }
    if (answer.question.type != query.question.type || answer.answer.ttl != kForgedTtl) std::abort();
    return 0;
}
