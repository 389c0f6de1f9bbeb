#include "velnor/text.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "platform/text.h"

namespace Velnor::Text {

namespace {

template <typename Char>
std::basic_string_view<Char> UpToFirstNul(std::basic_string_view<Char> text) {
    return text.substr(0, text.find(Char{0}));
}

// Windows-1252 bytes 0x80-0x9F; 0 marks the five bytes the code page leaves undefined.
constexpr char16_t kAnsiHigh[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

char ToAnsiChar(char16_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
    for (int i = 0; i < 32; ++i) {
        if (kAnsiHigh[i] == c) return static_cast<char>(0x80 + i);
    }
    return '?';
}

}  // namespace

void TrimTrailingNuls(std::u16string& text) {
    size_t end = text.size();
    while (end > 0 && text[end - 1] == u'\0') --end;
    text.resize(end);
}

std::u16string CopyToFirstNul(std::u16string_view text) {
    return std::u16string(UpToFirstNul(text));
}

std::string ToUtf8(std::u16string_view text) { return platform::ToUtf8(UpToFirstNul(text)); }

std::u16string FromUtf8(std::string_view text) { return platform::FromUtf8(UpToFirstNul(text)); }

std::string ToAnsi(std::u16string_view text) {
    text = UpToFirstNul(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        // A surrogate pair is one character that the code page cannot show: one "?".
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            ++i;
            out += '?';
            continue;
        }
        out += ToAnsiChar(c);
    }
    return out;
}

std::u16string Widen(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (char c : text) {
        out += static_cast<char16_t>(static_cast<int16_t>(static_cast<signed char>(c)));
    }
    TrimTrailingNuls(out);
    return out;
}

std::string ToString(int32_t value) { return std::to_string(value); }
std::string ToString(uint64_t value) { return std::to_string(value); }

std::string FormatV(const char* format, va_list args) {
    constexpr size_t kLimit = 0xFFFFF;
    for (size_t size = 100; size < kLimit; size *= 2) {
        std::vector<char> buffer(size);
        va_list copy;
        va_copy(copy, args);
        int n = std::vsnprintf(buffer.data(), size, format, copy);
        va_end(copy);
        if (n < 0) return {};
        if (static_cast<size_t>(n) < size) return std::string(buffer.data(), n);
    }
    return {};
}

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    return text;
}

int ParseHexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    throw std::out_of_range("Invalid input string");
}

int32_t LastIndexOf(std::u16string_view text, char16_t ch, size_t startIndex, uint64_t count) {
    if (text.empty()) return -1;
    if (startIndex >= text.size())
        throw std::invalid_argument("startIndex argument is out of range");
    if (count - 1 > startIndex) throw std::invalid_argument("count argument is out of range");
    for (uint64_t i = 0; i < count; ++i) {
        size_t at = startIndex - i;
        if (text[at] == ch) return static_cast<int32_t>(at);
    }
    return -1;
}

std::u16string Substring(std::u16string_view text, size_t start, std::optional<size_t> length) {
    if (start >= text.size()) return {};
    std::u16string out(text.substr(start, length.value_or(std::u16string_view::npos)));
    TrimTrailingNuls(out);
    return out;
}

}  // namespace Velnor::Text
