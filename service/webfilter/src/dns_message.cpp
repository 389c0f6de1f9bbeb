#include "dns_message.h"

#include <cstring>
#include <random>
#include <stdexcept>

#include "packet_builder.h"
#include "packet_headers.h"

namespace Velnor::NetFilter {

PacketBuffer PacketBuffer::View(const uint8_t* data, size_t length) {
    PacketBuffer b;
    b.data_ = data;
    b.length_ = length;
    return b;
}

PacketBuffer PacketBuffer::Owning(size_t length) {
    PacketBuffer b;
    b.ownsMemory_ = true;
    b.store_.assign(length, 0);
    b.data_ = b.store_.data();
    b.length_ = length;
    return b;
}

PacketBuffer::PacketBuffer(PacketBuffer&& other) noexcept { *this = std::move(other); }

PacketBuffer& PacketBuffer::operator=(PacketBuffer&& other) noexcept {
    if (this == &other) return *this;
    ownsMemory_ = other.ownsMemory_;
    store_ = std::move(other.store_);
    data_ = ownsMemory_ ? store_.data() : other.data_;
    length_ = other.length_;
    other.ownsMemory_ = false;
    other.store_.clear();
    other.data_ = nullptr;
    other.length_ = 0;
    return *this;
}

void PacketBuffer::Insert(size_t* position, const void* bytes, size_t count) {
    if (count == 0) return;
    if (*position + count > length_) {
        if (!ownsMemory_)
            throw std::logic_error(
                "The packet does not have it's own memory. Thus cannot be resized.");
        store_.resize(*position + count);
        data_ = store_.data();
        length_ = store_.size();
    }
    std::memcpy(store_.data() + *position, bytes, count);
    *position += count;
}

void PacketBuffer::Insert16(size_t* position, uint16_t value) {
    uint8_t b[2];
    Write16(b, value);
    Insert(position, b, 2);
}

void PacketBuffer::Insert32(size_t* position, uint32_t value) {
    uint8_t b[4];
    Write32(b, value);
    Insert(position, b, 4);
}

bool PacketBuffer::WriteName(size_t* position, const std::string& name) {
    // The root name is the single zero byte; every other name splits at ".".
    std::vector<uint8_t> wire;
    if (!name.empty()) {
        size_t start = 0;
        for (;;) {
            size_t dot = name.find('.', start);
            size_t end = dot == std::string::npos ? name.size() : dot;
            // An empty label would end the name early; 64 bytes do not fit a length byte.
            if (end == start || end - start >= 64) return false;
            wire.push_back(uint8_t(end - start));
            wire.insert(wire.end(), name.begin() + long(start), name.begin() + long(end));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
    }
    wire.push_back(0);
    if (wire.size() > kMaxDnsName) return false;
    Insert(position, wire.data(), wire.size());
    return true;
}

namespace {

// The wire length a name read so far would take: its text plus one length byte per label
// and the final zero.
size_t WireLength(const std::string& name) { return name.empty() ? 1 : name.size() + 2; }

bool Read16At(const PacketBuffer& b, size_t* position, uint16_t* value) {
    if (b.Length() < 2 || *position > b.Length() - 2) return false;
    *value = Read16(b.Data() + *position);
    *position += 2;
    return true;
}

}  // namespace

bool DnsMessage::ReadName(const PacketBuffer& b, size_t* position, std::string* name, int depth) {
    if (depth >= kMaxPointerDepth) return false;
    size_t p = *position;
    for (;;) {
        if (p >= b.Length()) return false;
        const uint8_t length = b.Data()[p];
        if (length == 0) {
            *position = p + 1;
            return true;
        }
        if (length <= 63) {
            if (length > b.Length() - p - 1) return false;
            // A dot inside a label cannot be told from a label boundary in the text form,
            // which is what is judged and written back.
            if (std::memchr(b.Data() + p + 1, '.', length) != nullptr) return false;
            if (!name->empty()) name->push_back('.');
            name->append(reinterpret_cast<const char*>(b.Data() + p + 1), length);
            if (WireLength(*name) > kMaxDnsName) return false;
            p += 1 + size_t(length);
            continue;
        }
        if (length < 192) return false;
        if (p + 1 >= b.Length()) return false;
        size_t target = size_t(length & 0x3F) << 8 | b.Data()[p + 1];
        std::string rest;
        if (!ReadName(b, &target, &rest, depth + 1)) return false;
        if (!rest.empty()) {
            if (!name->empty()) name->push_back('.');
            name->append(rest);
        }
        if (WireLength(*name) > kMaxDnsName) return false;
        *position = p + 2;
        return true;
    }
}

bool DnsMessage::Parse(const PacketBuffer& b, DnsMessage* m) {
    if (b.Data() == nullptr || b.Length() < 12) return false;
    const uint8_t* d = b.Data();
    m->id = Read16(d);
    m->flags = Read16(d + 2);
    m->questionCount = Read16(d + 4);
    m->answerCount = Read16(d + 6);
    m->authorityCount = Read16(d + 8);
    m->additionalCount = Read16(d + 10);
    m->question = {};
    m->answer = {};
    if (m->questionCount != 1) return false;
    size_t p = 12;
    if (!ReadName(b, &p, &m->question.name) || !Read16At(b, &p, &m->question.type) ||
        !Read16At(b, &p, &m->question.klass))
        return false;
    if (!m->IsResponse()) return true;
    DnsResourceRecord& r = m->answer;
    uint16_t ttlHigh = 0, ttlLow = 0, length = 0;
    if (!ReadName(b, &p, &r.name) || !Read16At(b, &p, &r.type) || !Read16At(b, &p, &r.klass) ||
        !Read16At(b, &p, &ttlHigh) || !Read16At(b, &p, &ttlLow) || !Read16At(b, &p, &length))
        return false;
    r.ttl = uint32_t(ttlHigh) << 16 | ttlLow;
    if (length > b.Length() - p) return false;
    r.data.assign(b.Data() + p, b.Data() + p + length);
    return true;
}

bool DnsMessage::MakeAnswer(uint32_t address, DnsMessage* r) const {
    if (IsResponse()) return false;
    // AD (0x20) and Z (0x40) are cleared: a forged answer never claims validated data.
    r->id = id;
    r->flags = uint16_t((flags & 0xFF90) | 0x8080);
    r->questionCount = 1;
    r->authorityCount = r->additionalCount = 0;
    r->question = question;
    r->answer = {};
    // Four address bytes are a well-formed record only for type A in class IN.
    if (question.type != kDnsTypeA || question.klass != kDnsClassIn) {
        r->answerCount = 0;
        return true;
    }
    r->answerCount = 1;
    r->answer.name = question.name;
    r->answer.type = question.type;
    r->answer.klass = question.klass;
    r->answer.ttl = kForgedTtl;
    r->answer.data = {uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8),
                      uint8_t(address)};
    return true;
}

bool DnsMessage::Build(PacketBuffer* out) const {
    PacketBuffer b = PacketBuffer::Owning(0);
    size_t p = 0;
    for (uint16_t v : {id, flags, questionCount, answerCount, authorityCount, additionalCount})
        b.Insert16(&p, v);
    if (!b.WriteName(&p, question.name)) return false;
    b.Insert16(&p, question.type);
    b.Insert16(&p, question.klass);
    if (answerCount != 0) {
        if (answer.name == question.name) {
            const uint8_t pointer[2] = {0xC0, 0x0C};
            b.Insert(&p, pointer, 2);
        } else if (!b.WriteName(&p, answer.name)) {
            return false;
        }
        b.Insert16(&p, answer.type);
        b.Insert16(&p, answer.klass);
        b.Insert32(&p, answer.ttl);
        if (answer.data.size() > 0xFFFF) return false;
        b.Insert16(&p, uint16_t(answer.data.size()));
        b.Insert(&p, answer.data.data(), answer.data.size());
    }
    *out = std::move(b);
    return true;
}

namespace {

uint32_t DefaultRandom() {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return uint32_t(engine() & 0x7FFF);
}

}  // namespace

bool AnswerDnsQuery(const uint8_t* ipv4, const uint8_t* udp, const DnsMessage& query,
                    PacketBuffer* out, uint32_t (*random)()) {
    if (random == nullptr) random = DefaultRandom;
    const uint32_t r1 = random(), r2 = random();
    DnsMessage response;
    PacketBuffer message;
    if (!query.MakeAnswer(ForgedAddress(r1, r2), &response) || !response.Build(&message))
        return false;
    const size_t total = kUdpPacketOverhead + message.Length();
    if (total > 0xFFFF) return false;
    PacketBuffer packet = PacketBuffer::Owning(total);
    const PacketEnds asked{ipv4 + 12, ipv4 + 16, Read16(udp), Read16(udp + 2)};
    BuildUdpPacket(packet.MutableData(), asked.Reversed(), message.Data(), message.Length());
    *out = std::move(packet);
    return true;
}

}  // namespace Velnor::NetFilter
