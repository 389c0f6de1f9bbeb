// Host canonicalisation: brings a URL or host text into the one form in which it meets the
// built-in pass list: the host cut out of the URL, escapes normalised, user information
// and port removed, internationalised labels in their "xn--" Punycode form, runs of dots
// collapsed, numeric addresses in any usual spelling (hexadecimal, octal, decimal, fewer
// than four parts) as dotted decimal, everything else in lower case.
//
// Pure functions; thread-safe. Inputs are capped (kMaxUrl) so that the repeated unescaping
// stays bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Velnor::NetFilter {

inline constexpr size_t kMaxUrl = 8192;
inline constexpr size_t kMaxHost = 255;

bool ParseUrl(std::string_view url, std::string* host);
bool CanonicalizeHost(std::string_view hostPart, std::string* host);
// The dotted-decimal form of a numeric host, or "" when it is not numeric.
std::string CanonicalIpHost(std::string_view host);
// The part's value as `bytes` dotted decimal bytes (1 to 4), or "".
std::string CanonicalNumber(std::string_view part, int bytes);
bool ToAsciiHostName(std::string_view host, std::string* ascii);
bool ToAsciiLabel(std::string_view label, std::string* ascii);
// The code points of well-formed UTF-8 (surrogates accepted, U+FFFE and U+FFFF refused);
// empty when the text is not valid.
std::vector<uint32_t> DecodeUtf8(std::string_view text);
// Percent escapes decoded until a pass changes nothing, then control bytes, bytes above
// 126, space, "#" and "%" escaped again; false after 10000 passes.
bool NormalizeEscapes(std::string_view text, std::string* out);

namespace Punycode {
// RFC 3492. capacity: in the room of `out`, out the length written. 0 success, 2 output
// too long, 3 overflow.
int Encode(const std::vector<uint32_t>& input, size_t* capacity, char* out);
}  // namespace Punycode

}  // namespace Velnor::NetFilter
