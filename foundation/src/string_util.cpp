#include "kestrin/string_util.h"

namespace Kestrin::StringUtil {
namespace {

template <class CharT>
CharT AsciiUpper(CharT c) {
    return c >= CharT('a') && c <= CharT('z') ? static_cast<CharT>(c - 'a' + 'A') : c;
}
template <class CharT>
CharT AsciiLower(CharT c) {
    return c >= CharT('A') && c <= CharT('Z') ? static_cast<CharT>(c - 'A' + 'a') : c;
}

template <class CharT, class Out>
void SplitAt(std::basic_string_view<CharT> text, CharT separator, Out& out) {
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        if (end == std::basic_string_view<CharT>::npos) {
            out.emplace_back(text.substr(start));
            return;
        }
        out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// The white space the decimal readers skip: bytes 9-13, 32, 133 and 160.
bool IsNumberSpace(unsigned char c) {
    return (c >= 9 && c <= 13) || c == 32 || c == 133 || c == 160;
}

}  // namespace

void TrimTrailingNulls(std::u16string& text) {
    const size_t last = text.find_last_not_of(u'\0');
    text.resize(last == std::u16string::npos ? 0 : last + 1);
}

std::u16string FromNullTerminated(const char16_t* text) {
    return text ? std::u16string(text) : std::u16string();
}

std::u16string ToUpper(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) c = AsciiUpper(c);
    return out;
}

std::u16string ToLower(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) c = AsciiLower(c);
    TrimTrailingNulls(out);
    return out;
}

std::string ToLowerA(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = AsciiLower(c);
    return out;
}

int CompareIgnoreCase(std::u16string_view a, std::u16string_view b) {
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        const char16_t x = AsciiUpper(a[i]), y = AsciiUpper(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

bool EndsWith(std::u16string_view text, std::u16string_view suffix) {
    return text.ends_with(suffix);
}

bool EndsWithIgnoreCase(std::u16string_view text, std::u16string_view suffix) {
    text = text.substr(0, text.find_last_not_of(u'\0') + 1);
    suffix = suffix.substr(0, suffix.find_last_not_of(u'\0') + 1);
    if (suffix.size() > text.size()) return false;
    const std::u16string_view tail = text.substr(text.size() - suffix.size());
    for (size_t i = 0; i < suffix.size(); ++i)
        if (AsciiLower(tail[i]) != AsciiLower(suffix[i])) return false;
    return true;
}

std::vector<std::u16string> Split(std::u16string_view text, char16_t separator) {
    std::vector<std::u16string> out;
    SplitAt(text, separator, out);
    return out;
}

void SplitInto(std::u16string_view text, char16_t separator, std::vector<std::u16string>& out) {
    SplitAt(text, separator, out);
}

std::vector<std::string> SplitByComma(std::string_view text) {
    std::vector<std::string> out;
    SplitAt(text, ',', out);
    return out;
}

void SplitByCommaInto(std::string_view text, std::vector<std::string>& out) {
    SplitAt(text, ',', out);
}

std::vector<std::string> SplitByDot(std::string_view text) {
    std::vector<std::string> out;
    SplitAt(text, '.', out);
    return out;
}

void SplitByDotInto(std::string_view text, std::vector<std::string>& out) {
    SplitAt(text, '.', out);
}

std::string RemoveLineBreaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    return out;
}

bool TryParseUInt32(std::string_view text, uint32_t& value) {
    if (text.empty()) return false;
    size_t i = 0;
    while (i < text.size() && IsNumberSpace(static_cast<unsigned char>(text[i]))) ++i;
    uint64_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
        if (v > UINT32_MAX) return false;  // an overlong number is no number, not a wrapped one
        ++i;
    }
    while (i < text.size() && IsNumberSpace(static_cast<unsigned char>(text[i]))) ++i;
    if (i != text.size()) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

std::u16string ToHexUpper(const uint8_t* bytes, size_t count) {
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string out;
    out.reserve(2 * count);
    for (size_t i = 0; i < count; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return out;
}

std::u16string ToHexUpper(const std::vector<uint8_t>& bytes) {
    return ToHexUpper(bytes.data(), bytes.size());
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool FromHex(std::string_view text, std::vector<uint8_t>& bytes) {
    if (text.size() % 2 != 0) return false;
    std::vector<uint8_t> out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        const int high = HexValue(text[2 * i]), low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    bytes = std::move(out);
    return true;
}

}  // namespace Kestrin::StringUtil
