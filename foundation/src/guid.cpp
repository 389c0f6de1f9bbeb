#include "kestrin/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace Kestrin::Guid {
namespace {

bool IsGuidSpace(char16_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

void FillRandom(void* buffer, size_t size) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t n = getrandom(bytes, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
}

// Reads text from a cursor; every read fails cleanly at the end of the text.
class Cursor {
  public:
    explicit Cursor(std::u16string_view text) : text_(text) {}
    bool AtEnd() const { return pos_ >= text_.size(); }
    char16_t Peek() const { return text_[pos_]; }
    void Skip() { ++pos_; }
    bool Take(char16_t c) {
        if (AtEnd() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    template <class T>
    bool Hex(int digits, T& value) {
        uint64_t v = 0;
        for (int i = 0; i < digits; ++i) {
            if (AtEnd()) return false;
            const int d = platform::com::HexDigitValue(text_[pos_++]);
            if (d < 0) return false;
            v = v << 4 | static_cast<uint64_t>(d);
        }
        value = static_cast<T>(v);
        return true;
    }

  private:
    std::u16string_view text_;
    size_t pos_ = 0;
};

}  // namespace

GUID NewGuid() {
    GUID guid;
    FillRandom(&guid, sizeof guid);
    // Version 4 in the top nibble of Data3 (shown first in the third group), RFC 4122
    // variant in the top bits of the first Data4 byte.
    guid.Data3 = static_cast<uint16_t>((guid.Data3 & 0x0FFF) | 0x4000);
    guid.Data4[0] = static_cast<uint8_t>((guid.Data4[0] & 0x3F) | 0x80);
    return guid;
}

std::u16string NewGuidString() { return ToString(NewGuid()); }

std::u16string ToString(const GUID& guid) { return platform::com::GuidText<char16_t>(guid); }

std::u16string ToTrimmedString(const GUID& guid) { return ToString(guid); }

bool TryParse(std::u16string_view text, GUID& guid) {
    if (text.size() < 32) return false;
    Cursor in(text);
    while (!in.AtEnd() && IsGuidSpace(in.Peek())) in.Skip();
    if (in.AtEnd()) return false;

    char16_t close = 0;
    if (in.Take(u'{'))
        close = u'}';
    else if (in.Take(u'['))
        close = u']';

    GUID value{};
    if (!in.Hex(8, value.Data1)) return false;
    const bool dashed = in.Take(u'-');  // the first separator decides the form
    auto separator = [&] { return !dashed || in.Take(u'-'); };
    if (!in.Hex(4, value.Data2) || !separator()) return false;
    if (!in.Hex(4, value.Data3) || !separator()) return false;
    if (!in.Hex(2, value.Data4[0]) || !in.Hex(2, value.Data4[1]) || !separator()) return false;
    for (int i = 2; i < 8; ++i)
        if (!in.Hex(2, value.Data4[i])) return false;
    if (close != 0 && !in.Take(close)) return false;

    guid = value;
    return true;
}

bool Equals(const GUID& a, const GUID& b) { return a == b; }

}  // namespace Kestrin::Guid
