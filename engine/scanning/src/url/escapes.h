// Percent escapes of URL texts, shared by canonicalisation and its fuzz target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Umbrane::Url::detail {

// One left-to-right pass: each "%" with two hexadecimal digits becomes the byte they give;
// the bytes it produces are not looked at again in the same pass.
std::string UnescapeOnce(std::string_view text);

// What repeating UnescapeOnce until a pass changes nothing gives; nullopt when
// kMaxUnescapePasses passes have not settled the text. Linear in the text, however many
// passes it takes.
std::optional<std::string> UnescapeRepeatedly(std::string_view text);

// Every byte below 0x20 or above 0x7E, and space, "#" and "%", as "%" and two lower-case
// hexadecimal digits.
std::string EscapeOnce(std::string_view text);

inline bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int HexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

}  // namespace Umbrane::Url::detail
