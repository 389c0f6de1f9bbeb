// URL canonicalisation: the one spelling of a URL under which the URL database stores it.
// A URL is brought into canonical form (escapes settled, host lower-cased or turned into a
// dotted IPv4 address or "xn--" labels, dot segments of the path resolved), split into
// host, path and query, and expanded into lookup expressions: a few host suffixes joined
// with a few path prefixes. Each expression's SHA-256 digest is a lookup key of uas.
//
// All texts are byte strings (UTF-8 in, printable ASCII with percent escapes out, except
// for bytes an internationalised host carries through). Pure functions, safe from any
// thread; failures are answered with nullopt, never raised. Every loop is bounded by its
// input: escapes settle in at most kMaxUnescapePasses passes, Punycode labels in
// kMaxPunycodeLength characters, variants by the counts below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Umbrane::Url {

struct CanonicalUrl {
    std::string host;   // lower-case host, dotted-decimal IPv4 or "[...]" IPv6 literal
    std::string path;   // empty, or starting with "/"
    std::string query;  // empty, or starting with "?"

    friend bool operator==(const CanonicalUrl&, const CanonicalUrl&) = default;
};

// Unescaping repeats until a pass changes nothing; a text that has not settled after this
// many passes is refused.
inline constexpr int kMaxUnescapePasses = 10000;
// The longest Punycode encoding of one label.
inline constexpr size_t kMaxPunycodeLength = 158;
// Host suffixes of at most this many labels are looked up, besides the host itself.
inline constexpr size_t kMaxHostSuffixLabels = 7;
// Path prefixes of at most this many directory components are looked up, besides "/".
inline constexpr size_t kMaxPathPrefixComponents = 4;

// The canonical form of a URL (UTF-8); nullopt for an empty text, a scheme without "//",
// an empty authority, a bad host, or escapes that do not settle.
std::optional<CanonicalUrl> Canonicalize(std::string_view url);

// The canonical host of an authority ("user@host:port"); nullopt for an unclosed "[" or a
// non-ASCII name that cannot be turned into "xn--" labels.
std::optional<std::string> CanonicalizeHost(std::string_view authority);

// The path with "/" and "\" as separators, empty segments dropped and "." and ".."
// resolved; a trailing separator is not kept (Canonicalize restores it).
std::string CanonicalizePath(std::string_view path);

// The dotted-decimal form of a numeric IPv4 host (hexadecimal "0x", octal "0" and decimal
// parts, one to four of them: "0x7f.1" is "127.0.0.1"); empty when host is not one.
std::string CanonicalizeIPv4(std::string_view host);

// The host with each label that holds a byte above 0x80 decoded as UTF-8 and replaced by
// "xn--" and its Punycode; nullopt when such a label is not well-formed UTF-8 or does not
// encode.
std::optional<std::string> ToAsciiHost(std::string_view host);

// RFC 3492 Punycode of code points (lower-case digits, no case flags); nullopt on overflow
// or when the result would exceed kMaxPunycodeLength.
std::optional<std::string> PunycodeEncode(std::u32string_view codePoints);

// The host, then its suffixes of min(7, labels - 1) down to 2 labels; an IP literal is
// its only variant. nullopt for an empty host.
std::optional<std::vector<std::string>> GetHostVariants(std::string_view host);

// "/", the directory prefixes "/c1/" ... "/c1/.../c4/", the path itself unless it is "/",
// and path + query when there is a query. nullopt when the URL is empty.
std::optional<std::vector<std::string>> GetPathVariants(const CanonicalUrl& url);

// Every host variant followed by every path variant (hosts outer, paths inner).
std::optional<std::vector<std::string>> GetLookupExpressions(const CanonicalUrl& url);

// SHA-256 of each lookup expression, in expression order (32 bytes each).
std::optional<std::vector<std::vector<uint8_t>>> GetLookupKeys(const CanonicalUrl& url);

}  // namespace Umbrane::Url
