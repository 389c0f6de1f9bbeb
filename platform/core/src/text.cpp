#include "platform/text.h"

#include <cstdint>

namespace platform {
namespace {

constexpr char32_t kEscapeBase = 0xDC00;  // raw byte b >= 0x80 travels as U+DC00 + b

bool IsHigh(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool IsEscapedByte(char32_t c) { return c >= 0xDC80 && c <= 0xDCFF; }

void Append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void Append(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Decodes one sequence at bytes[i]; returns its length, or 0 when the bytes there do not
// start a sequence we accept (shortest form, at most U+10FFFF; surrogates only as lone
// generalised-UTF-8 forms outside the escape range).
size_t Decode(std::string_view bytes, size_t i, char32_t& cp) {
    const auto at = [&](size_t k) { return static_cast<uint8_t>(bytes[i + k]); };
    const size_t left = bytes.size() - i;
    const uint8_t b0 = at(0);
    size_t len;
    char32_t min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, min = 0x80, cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, min = 0x800, cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (left < len) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((at(k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (at(k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF) return 0;
    if (IsEscapedByte(cp)) return 0;
    return len;
}

}  // namespace

std::string ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (IsHigh(c) && i + 1 < text.size() && IsLow(text[i + 1])) {
            Append(out, 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (IsEscapedByte(c)) {
            out.push_back(static_cast<char>(c - kEscapeBase));
        } else {
            Append(out, c);  // lone surrogates take their generalised three-byte form
        }
    }
    return out;
}

std::u16string FromUtf8(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        size_t len = Decode(bytes, i, cp);
        if (len == 3 && IsHigh(cp)) {
            // An encoded high surrogate directly followed by an encoded low one would come
            // back as one four-byte character; keep the bytes exact by escaping them.
            char32_t next;
            if (i + 3 < bytes.size() && Decode(bytes, i + 3, next) == 3 && IsLow(next)) len = 0;
        }
        if (len == 0) {
            out.push_back(static_cast<char16_t>(kEscapeBase + static_cast<uint8_t>(bytes[i])));
            ++i;
            continue;
        }
        Append(out, cp);
        i += len;
    }
    return out;
}

}  // namespace platform
