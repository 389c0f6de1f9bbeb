// The small DNS codec of the web filter: a byte buffer that is either a view of a received
// payload or an owning block, the message model, the reader (header, the one question, the
// first record of a response, compressed names), the writer, the forged answer to a
// blocked query and the IPv4/UDP packet that carries it.
//
// The reader is pure and bounded: every read checks what remains, a name may not pass 255
// bytes in wire form and follows at most 100 compression pointers. A label holding a "."
// is refused, since its text form would read as two labels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Velnor::NetFilter {

class PacketBuffer {
  public:
    PacketBuffer() = default;
    // A view over another object's bytes (not copied; they must outlive the view).
    static PacketBuffer View(const uint8_t* data, size_t length);
    // An owning buffer of `length` zero bytes.
    static PacketBuffer Owning(size_t length);
    PacketBuffer(PacketBuffer&& other) noexcept;
    PacketBuffer& operator=(PacketBuffer&& other) noexcept;
    PacketBuffer(const PacketBuffer&) = delete;
    PacketBuffer& operator=(const PacketBuffer&) = delete;

    bool OwnsMemory() const { return ownsMemory_; }
    const uint8_t* Data() const { return data_; }
    uint8_t* MutableData() { return ownsMemory_ ? store_.data() : nullptr; }
    size_t Length() const { return length_; }

    // Writes the bytes at *position and advances it; an owning buffer grows to exactly the
    // length needed, a view throws std::logic_error.
    void Insert(size_t* position, const void* bytes, size_t count);
    void Insert16(size_t* position, uint16_t value);
    void Insert32(size_t* position, uint32_t value);
    // The name in label form; false (nothing written) when a label is empty (but for the
    // root name "") or has 64 or more bytes, or the whole name would pass 255 bytes.
    bool WriteName(size_t* position, const std::string& name);

  private:
    bool ownsMemory_ = false;
    const uint8_t* data_ = nullptr;
    size_t length_ = 0;
    std::vector<uint8_t> store_;
};

struct DnsQuestion {
    std::string name;  // labels as they came, joined with "."
    uint16_t type = 0;
    uint16_t klass = 0;
};

struct DnsResourceRecord {
    std::string name;
    uint16_t type = 0;
    uint16_t klass = 0;
    uint32_t ttl = 0;
    std::vector<uint8_t> data;
};

inline constexpr uint16_t kDnsTypeA = 1, kDnsClassIn = 1;
inline constexpr uint32_t kForgedTtl = 3000;
inline constexpr size_t kMaxDnsName = 255;  // wire form, length bytes included
inline constexpr int kMaxPointerDepth = 100;

struct DnsMessage {
    uint16_t id = 0;
    uint16_t flags = 0;  // bit 15 QR
    uint16_t questionCount = 0;
    uint16_t answerCount = 0;
    uint16_t authorityCount = 0;
    uint16_t additionalCount = 0;
    DnsQuestion question;
    DnsResourceRecord answer;  // empty in a query

    bool IsResponse() const { return flags & 0x8000; }

    // True when the buffer holds a message with one question (and, for a response, a
    // readable first record).
    static bool Parse(const PacketBuffer& buffer, DnsMessage* message);
    static bool ReadName(const PacketBuffer& buffer, size_t* position, std::string* name,
                         int depth = 0);

    // The forged response to this query: the same id and question; QR and RA set, AD, Z
    // and the response code cleared, the other bits kept. An A record with `address`
    // (TTL 3000) only for a question of type A and class IN; every other question gets
    // an answer without records. False when this message is itself a response.
    bool MakeAnswer(uint32_t address, DnsMessage* response) const;
    // The message's bytes (header, question, first record when answerCount is not 0);
    // false when a name cannot be written.
    bool Build(PacketBuffer* out) const;
};

// The whole forged IPv4/UDP packet answering the query of the given packet headers (all
// checksums computed), with an address 10.x.y.z (x at most 127) drawn from `random`
// (two draws of 0..32767). False when no answer can be built.
bool AnswerDnsQuery(const uint8_t* ipv4, const uint8_t* udp, const DnsMessage& query,
                    PacketBuffer* out, uint32_t (*random)() = nullptr);

// The forged address form: ((r1 | 0xA0000) << 8) | r2.
inline uint32_t ForgedAddress(uint32_t r1, uint32_t r2) { return ((r1 | 0xA0000u) << 8) | r2; }

}  // namespace Velnor::NetFilter
