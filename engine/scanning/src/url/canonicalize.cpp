#include <algorithm>

#include "umbrane/url/canonical_url.h"
#include "umbrane/url/url_lookup.h"
#include "url/escapes.h"

namespace Umbrane::Url {
namespace {

using detail::HexValue;
using detail::IsHexDigit;

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSeparator(char c) { return c == '/' || c == '\\'; }
bool EndsWithSeparator(std::string_view text) { return !text.empty() && IsSeparator(text.back()); }

// Length of a scheme and its ":" at the start of text ([A-Za-z][A-Za-z0-9+.-]*:), or 0.
size_t SchemeLength(std::string_view text) {
    if (text.empty() || !IsAsciiLetter(text[0])) return 0;
    for (size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == ':') return i + 1;
        if (!IsAsciiLetter(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return 0;
    }
    return 0;
}

// Whether host is made of "0x" hexadecimal runs, digits and dots, in any case
// (^((?:0x[0-9a-f]+|[0-9.])+)$ without regard to case), by the prefixes it can reach.
bool LooksNumeric(std::string_view host) {
    if (host.empty()) return false;
    std::vector<bool> reachable(host.size() + 1, false);
    reachable[0] = true;
    for (size_t i = 0; i < host.size(); ++i) {
        if (!reachable[i]) continue;
        if (IsDigit(host[i]) || host[i] == '.') reachable[i + 1] = true;
        if (host[i] == '0' && i + 1 < host.size() && (host[i + 1] | 0x20) == 'x') {
            // The run after one "0x" holds no "x", so every run is walked once.
            for (size_t j = i + 2; j < host.size() && IsHexDigit(host[j]); ++j)
                reachable[j + 1] = true;
        }
    }
    return reachable[host.size()];
}

// One part of a numeric IPv4 host; values wrap to 32 bits as the parts are read.
std::optional<uint32_t> ParseIPv4Part(std::string_view part) {
    uint32_t base = 10;
    if (part.size() > 2 && part[0] == '0' && (part[1] | 0x20) == 'x') {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() > 1 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    if (part.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : part) {
        uint32_t digit;
        if (IsDigit(c))
            digit = c - '0';
        else if (base == 16 && IsHexDigit(c))
            digit = HexValue(c);
        else
            return std::nullopt;
        if (digit >= base) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

// The code points of one UTF-8 label: shortest forms only, nothing above U+10FFFF, not
// U+FFFE or U+FFFF; encoded surrogates are let through.
std::optional<std::u32string> DecodeUtf8(std::string_view text) {
    std::u32string out;
    for (size_t i = 0; i < text.size();) {
        auto b0 = static_cast<uint8_t>(text[i]);
        size_t length;
        uint8_t low = 0x80, high = 0xBF;  // range of the second byte
        char32_t cp;
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2, cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3, cp = b0 & 0x0F;
            if (b0 == 0xE0) low = 0xA0;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4, cp = b0 & 0x07;
            if (b0 == 0xF0) low = 0x90;
            if (b0 == 0xF4) high = 0x8F;
        } else {
            return std::nullopt;  // a continuation byte, an overlong lead or a 5/6-byte form
        }
        if (text.size() - i < length) return std::nullopt;
        for (size_t k = 1; k < length; ++k) {
            auto b = static_cast<uint8_t>(text[i + k]);
            if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return std::nullopt;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp == 0xFFFE || cp == 0xFFFF) return std::nullopt;
        out.push_back(cp);
        i += length;
    }
    return out;
}

bool HasByteAbove0x80(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<uint8_t>(c) > 0x80; });
}

// Start of the suffix of text made of its last `labels` dot-separated labels; text has
// more labels than that.
size_t SuffixStart(std::string_view text, size_t labels) {
    size_t dot = text.size();
    for (size_t seen = 0; seen < labels; ++seen) dot = text.rfind('.', dot - 1);
    return dot + 1;
}

}  // namespace

std::optional<CanonicalUrl> Canonicalize(std::string_view url) {
    if (url.empty()) return std::nullopt;
    url = url.substr(0, url.find('#'));
    while (!url.empty() && url.front() == ' ') url.remove_prefix(1);
    while (!url.empty() && url.back() == ' ') url.remove_suffix(1);
    std::string text;
    text.reserve(url.size());
    for (char c : url) {
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
    }
    std::optional<std::string> unescaped = detail::UnescapeRepeatedly(text);
    if (!unescaped) return std::nullopt;
    text = detail::EscapeOnce(*unescaped);

    std::string_view rest = text;
    size_t scheme = SchemeLength(rest);
    if (scheme == 0 && !rest.empty() && rest.front() == ':') rest.remove_prefix(1);
    rest.remove_prefix(scheme);

    CanonicalUrl result;
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        result.query = rest.substr(q);
        rest = rest.substr(0, q);
    }
    if (scheme) {
        if (!rest.starts_with("//")) return std::nullopt;
        rest.remove_prefix(2);
    }
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
    if (authority.empty()) return std::nullopt;

    std::optional<std::string> host = CanonicalizeHost(authority);
    if (!host) return std::nullopt;
    result.host = std::move(*host);
    result.path = CanonicalizePath(path);
    if (EndsWithSeparator(path) && !EndsWithSeparator(result.path)) result.path.push_back('/');
    return result;
}

std::optional<std::string> CanonicalizeHost(std::string_view authority) {
    if (size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (authority.starts_with('[') && authority.find(']') == std::string_view::npos)
        return std::nullopt;
    size_t digits = 0;
    while (digits < authority.size() && IsDigit(authority[authority.size() - 1 - digits])) ++digits;
    if (digits && digits < authority.size() && authority[authority.size() - 1 - digits] == ':')
        authority.remove_suffix(digits + 1);

    std::string host(authority);
    std::string decoded = detail::UnescapeOnce(host);
    if (HasByteAbove0x80(decoded)) {
        std::optional<std::string> ascii = ToAsciiHost(decoded);
        if (!ascii) return std::nullopt;
        host = std::move(*ascii);
    }

    std::string collapsed;
    collapsed.reserve(host.size());
    for (char c : host) {
        if (c != '.' || collapsed.empty() || collapsed.back() != '.') collapsed.push_back(c);
    }
    std::string_view trimmed = collapsed;
    while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);

    std::string ipv4 = CanonicalizeIPv4(trimmed);
    if (!ipv4.empty()) return ipv4;
    std::string lower(trimmed);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    }
    return lower;
}

std::string CanonicalizePath(std::string_view path) {
    if (path.empty()) return {};
    const bool rooted = IsSeparator(path.front());
    std::string result = rooted ? "/" : "";
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && IsSeparator(path[i])) ++i;
        size_t start = i;
        while (i < path.size() && !IsSeparator(path[i])) ++i;
        std::string_view segment = path.substr(start, i - start);
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            // The last segment of the result; a "/" left by an earlier ".." ends it.
            size_t end = result.size();
            if (end > 1 && result[end - 1] == '/') --end;
            size_t slash = end ? result.rfind('/', end - 1) : std::string::npos;
            size_t from = slash == std::string::npos ? 0 : slash + 1;
            std::string_view last = std::string_view(result).substr(from, end - from);
            if (!last.empty() && last != "..") {
                result.erase(from);
                continue;
            }
            if (last.empty() && rooted) continue;  // nothing above the root
        }
        if (!result.empty() && result.back() != '/') result.push_back('/');
        result.append(segment);
    }
    return result;
}

std::string CanonicalizeIPv4(std::string_view host) {
    if (!LooksNumeric(host)) return {};
    uint32_t parts[4];
    size_t count = 0;
    for (size_t start = 0;;) {
        size_t dot = host.find('.', start);
        if (count == 4) return {};
        std::optional<uint32_t> value = ParseIPv4Part(host.substr(start, dot - start));
        if (!value) return {};
        parts[count++] = *value;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    uint8_t bytes[4];
    for (size_t k = 0; k + 1 < count; ++k) bytes[k] = static_cast<uint8_t>(parts[k]);
    uint32_t last = parts[count - 1];
    for (size_t k = count - 1; k < 4; ++k) bytes[k] = static_cast<uint8_t>(last >> (8 * (3 - k)));
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
           std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}

std::optional<std::string> ToAsciiHost(std::string_view host) {
    std::string out;
    for (size_t start = 0;;) {
        size_t dot = host.find('.', start);
        std::string_view label = host.substr(start, dot - start);
        if (!HasByteAbove0x80(label)) {
            out.append(label);
        } else {
            std::optional<std::u32string> codePoints = DecodeUtf8(label);
            if (!codePoints) return std::nullopt;
            std::optional<std::string> encoded = PunycodeEncode(*codePoints);
            if (!encoded) return std::nullopt;
            out.append("xn--").append(*encoded);
        }
        if (dot == std::string_view::npos) return out;
        out.push_back('.');
        start = dot + 1;
    }
}

std::optional<std::string> PunycodeEncode(std::u32string_view input) {
    constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
    constexpr uint32_t kMaxInt = UINT32_MAX;
    // Every code point gives at least one output character.
    if (input.size() > kMaxPunycodeLength) return std::nullopt;

    auto digit = [](uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
    auto adapt = [&](uint32_t delta, uint32_t points, bool first) {
        delta = first ? delta / kDamp : delta / 2;
        delta += delta / points;
        uint32_t k = 0;
        for (; delta > ((kBase - kTMin) * kTMax) / 2; k += kBase) delta /= kBase - kTMin;
        return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
    };

    std::string out;
    for (char32_t c : input) {
        if (c < 0x80) out.push_back(static_cast<char>(c));
    }
    const auto basic = static_cast<uint32_t>(out.size());
    if (basic) out.push_back('-');
    uint32_t n = 0x80, delta = 0, bias = 72, handled = basic;
    while (handled < input.size()) {
        uint32_t m = kMaxInt;
        for (char32_t c : input) {
            if (c >= n && c < m) m = c;
        }
        if (m - n > (kMaxInt - delta) / (handled + 1)) return std::nullopt;
        delta += (m - n) * (handled + 1);
        n = m;
        for (char32_t c : input) {
            if (c < n && ++delta == 0) return std::nullopt;
            if (c != n) continue;
            uint32_t q = delta;
            for (uint32_t k = kBase;; k += kBase) {
                uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
                if (q < t) break;
                out.push_back(digit(t + (q - t) % (kBase - t)));
                q = (q - t) / (kBase - t);
            }
            out.push_back(digit(q));
            if (out.size() > kMaxPunycodeLength) return std::nullopt;
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        if (n == kMaxInt) return std::nullopt;
        ++delta;
        ++n;
    }
    return out;
}

std::optional<std::vector<std::string>> GetHostVariants(std::string_view host) {
    if (host.empty()) return std::nullopt;
    std::vector<std::string> variants{std::string(host)};
    if (IsIpAddressLiteral(host)) return variants;
    const size_t labels = std::count(host.begin(), host.end(), '.') + 1;
    for (size_t j = std::min(kMaxHostSuffixLabels, labels - 1); j >= 2; --j)
        variants.emplace_back(host.substr(SuffixStart(host, j)));
    return variants;
}

std::optional<std::vector<std::string>> GetPathVariants(const CanonicalUrl& url) {
    if (url.host.empty() && url.path.empty() && url.query.empty()) return std::nullopt;
    std::vector<std::string> variants{"/"};
    // Directory components: the non-empty pieces before the path's last "/".
    std::string_view directories(url.path);
    size_t lastSlash = directories.rfind('/');
    directories = lastSlash == std::string_view::npos ? "" : directories.substr(0, lastSlash);
    std::string prefix = "/";
    size_t added = 0;
    for (size_t i = 0; i < directories.size() && added < kMaxPathPrefixComponents;) {
        size_t end = std::min(directories.find('/', i), directories.size());
        if (end > i) {
            prefix.append(directories.substr(i, end - i)).push_back('/');
            variants.push_back(prefix);
            ++added;
        }
        i = end + 1;
    }
    if (url.path != "/") variants.push_back(url.path);
    if (!url.query.empty()) variants.push_back(url.path + url.query);
    return variants;
}

std::optional<std::vector<std::string>> GetLookupExpressions(const CanonicalUrl& url) {
    auto hosts = GetHostVariants(url.host);
    auto paths = GetPathVariants(url);
    if (!hosts || !paths) return std::nullopt;
    std::vector<std::string> expressions;
    expressions.reserve(hosts->size() * paths->size());
    for (const std::string& host : *hosts) {
        for (const std::string& path : *paths) expressions.push_back(host + path);
    }
    return expressions;
}

std::optional<std::vector<std::vector<uint8_t>>> GetLookupKeys(const CanonicalUrl& url) {
    auto expressions = GetLookupExpressions(url);
    if (!expressions) return std::nullopt;
    std::vector<std::vector<uint8_t>> keys;
    keys.reserve(expressions->size());
    for (const std::string& expression : *expressions) keys.push_back(HashExpression(expression));
    return keys;
}

}  // namespace Umbrane::Url
