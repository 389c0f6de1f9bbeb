// Little-endian fields and unsigned LEB128 varints over byte buffers, for the database,
// record and patch formats and for the tools that write them. The cursor never reads past
// the end it was given: every read says whether the bytes were there. Pure functions and
// value types; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Umbrane::Data {

// Reads `width` bytes (0 to 8) at p as a little-endian unsigned value.
inline uint64_t LoadLE(const uint8_t* p, size_t width) {
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

// Writes the low `width` bytes of v at p, least significant first.
inline void StoreLE(uint8_t* p, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

inline void AppendLE(std::vector<uint8_t>& out, uint64_t v, size_t width) {
    size_t at = out.size();
    out.resize(at + width);
    StoreLE(out.data() + at, v, width);
}

// Unsigned LEB128 as these formats use it: 7 bits per byte, least significant group first,
// at most `max_bytes` bytes; a last byte of 0 after continuation bytes is refused, so
// every value has exactly one encoding.
inline constexpr size_t kLeb128Max32 = 5;
inline constexpr size_t kLeb128Max64 = 10;

void AppendLeb128(std::vector<uint8_t>& out, uint64_t value);

// Bounds-checked reader over a byte range it does not own.
class ByteCursor {
  public:
    explicit ByteCursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    size_t Position() const { return pos_; }
    size_t Remaining() const { return bytes_.size() - pos_; }
    bool Skip(size_t n);

    std::optional<uint64_t> Fixed(size_t width);  // little-endian, width 0 to 8
    std::optional<uint64_t> Leb128(size_t max_bytes);
    // A LEB128 length of at most 5 bytes followed by that many bytes.
    std::optional<std::string> String();
    std::optional<std::span<const uint8_t>> Take(size_t n);

  private:
    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
};

// Decodes one LEB128 value byte by byte from `next`, a callable returning
// std::optional<uint8_t> (nullopt when the source ends). Shared by the cursor and by
// readers over streams.
template <typename NextByte>
std::optional<uint64_t> DecodeLeb128(NextByte&& next, size_t max_bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < max_bytes; ++i) {
        std::optional<uint8_t> b = next();
        if (!b) return std::nullopt;
        uint64_t group = *b & 0x7F;
        if (i == 9 && group > 1) return std::nullopt;  // would not fit 64 bits
        value |= group << (7 * i);
        if ((*b & 0x80) == 0) {
            if (*b == 0 && i > 0) return std::nullopt;
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace Umbrane::Data
