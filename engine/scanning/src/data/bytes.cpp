#include "umbrane/data/bytes.h"

namespace Umbrane::Data {

void AppendLeb128(std::vector<uint8_t>& out, uint64_t value) {
    do {
        uint8_t b = value & 0x7F;
        value >>= 7;
        out.push_back(value ? (b | 0x80) : b);
    } while (value);
}

bool ByteCursor::Skip(size_t n) {
    if (n > Remaining()) return false;
    pos_ += n;
    return true;
}

std::optional<uint64_t> ByteCursor::Fixed(size_t width) {
    if (width > 8 || width > Remaining()) return std::nullopt;
    uint64_t v = LoadLE(bytes_.data() + pos_, width);
    pos_ += width;
    return v;
}

std::optional<uint64_t> ByteCursor::Leb128(size_t max_bytes) {
    size_t pos = pos_;
    auto next = [&]() -> std::optional<uint8_t> {
        if (pos >= bytes_.size()) return std::nullopt;
        return bytes_[pos++];
    };
    std::optional<uint64_t> v = DecodeLeb128(next, max_bytes);
    if (v) pos_ = pos;
    return v;
}

std::optional<std::span<const uint8_t>> ByteCursor::Take(size_t n) {
    if (n > Remaining()) return std::nullopt;
    std::span<const uint8_t> s = bytes_.subspan(pos_, n);
    pos_ += n;
    return s;
}

std::optional<std::string> ByteCursor::String() {
    size_t start = pos_;
    std::optional<uint64_t> len = Leb128(kLeb128Max32);
    if (!len || *len > 0xFFFFFFFFu) {
        pos_ = start;
        return std::nullopt;
    }
    std::optional<std::span<const uint8_t>> bytes = Take(static_cast<size_t>(*len));
    if (!bytes) {
        pos_ = start;
        return std::nullopt;
    }
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace Umbrane::Data
