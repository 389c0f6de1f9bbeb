#include "kestrin/encoding.h"

#include <array>
#include <cstdint>

#include "platform/text.h"

namespace Kestrin::Encoding {
namespace {

std::u16string_view UpToNul(std::u16string_view text) { return text.substr(0, text.find(u'\0')); }
std::string_view UpToNul(std::string_view text) { return text.substr(0, text.find('\0')); }

// Windows-1252 bytes 0x80-0x9F; the five bytes the code page leaves undefined map onto the
// C1 controls of the same value, as the platform's own table does.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char AnsiByte(char16_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
    for (size_t i = 0; i < kHighControls.size(); ++i)
        if (kHighControls[i] == c) return static_cast<char>(0x80 + i);
    return '?';
}

std::string Ansi(std::u16string_view text) {
    std::string out;
    out.reserve(text.size() + 1);
    for (char16_t c : text) out.push_back(AnsiByte(c));
    return out;
}

}  // namespace

std::string ToUtf8(std::u16string_view text) { return platform::ToUtf8(UpToNul(text)) + '\0'; }

std::string ToAnsi(std::u16string_view text) { return Ansi(UpToNul(text)) + '\0'; }

std::string Utf8FromWide(std::u16string_view text) { return platform::ToUtf8(UpToNul(text)); }

std::string StringToAnsi(std::u16string_view text) { return Ansi(UpToNul(text)); }

std::u16string FromUtf8(std::string_view text) { return platform::FromUtf8(UpToNul(text)); }

std::u16string FromUtf8Trimmed(std::string_view text) {
    std::u16string out = FromUtf8(text);
    out.resize(out.find_last_not_of(u'\0') + 1);  // npos + 1 == 0
    return out;
}

std::u16string WidenBytes(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    for (char b : bytes)
        out.push_back(static_cast<char16_t>(static_cast<int16_t>(static_cast<int8_t>(b))));
    return out;
}

}  // namespace Kestrin::Encoding
