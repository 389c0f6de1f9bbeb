#include <cstdint>
#include <string_view>

#include "platform/com/guid.h"

namespace platform::com {
namespace {

bool IsGuidSpace(char16_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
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
            const int d = HexDigitValue(text_[pos_++]);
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

bool ParseGuid(std::u16string_view text, GUID& guid) {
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

}  // namespace platform::com
