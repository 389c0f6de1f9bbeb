#include "host_canonical.h"

#include "kestrin/string_util.h"

#include <cstdio>

namespace Velnor::NetFilter {

namespace {

using Kestrin::StringUtil::HexValue;

// One pass of "%XX" decoding; true when anything changed.
bool PercentDecodeOnce(std::string_view in, std::string* out) {
    out->clear();
    out->reserve(in.size());
    bool changed = false;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && HexValue(in[i + 1]) >= 0 && HexValue(in[i + 2]) >= 0) {
            out->push_back(char(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2])));
            i += 2;
            changed = true;
        } else {
            out->push_back(in[i]);
        }
    }
    return changed;
}


bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Lower-case letters, digits, "-" and "_" in labels joined by single dots, with a character
// no numeric address spells (none of digits, dots and "0x" runs of a-f): the form a DNS
// question's name comes in, which every step of ParseUrl leaves as it is, so the asked name
// skips the copies and passes they make.
bool IsPlainHost(std::string_view text) {
    if (text.empty() || text.size() > kMaxHost || text.front() == '.' || text.back() == '.') return false;
    bool numericSpelling = true;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            if (text[i - 1] == '.') return false;
            continue;
        }
        const bool lower = c >= 'a' && c <= 'z';
        if (!lower && !IsDigit(c) && c != '-' && c != '_') return false;
        numericSpelling = numericSpelling && (IsDigit(c) || (c >= 'a' && c <= 'f') || c == 'x');
    }
    return !numericSpelling;
}

}  // namespace

bool NormalizeEscapes(std::string_view text, std::string* out) {
    std::string current(text), next;
    int passes = 0;
    while (PercentDecodeOnce(current, &next)) {
        current.swap(next);
        if (++passes > 10000) return false;
    }
    out->clear();
    static const char kHex[] = "0123456789abcdef";
    for (unsigned char c : current) {
        if (c < 32 || c > 126 || c == ' ' || c == '#' || c == '%') {
            out->push_back('%');
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 15]);
        } else {
            out->push_back(char(c));
        }
    }
    return true;
}

bool ParseUrl(std::string_view url, std::string* host) {
    if (url.empty() || url.size() > kMaxUrl) return false;
    if (IsPlainHost(url)) {
        host->assign(url);
        return true;
    }
    url = url.substr(0, url.find('#'));
    while (!url.empty() && url.front() == ' ') url.remove_prefix(1);
    while (!url.empty() && url.back() == ' ') url.remove_suffix(1);
    std::string cleaned;
    for (char c : url)
        if (c != '\t' && c != '\r' && c != '\n') cleaned.push_back(c);
    std::string text;
    if (!NormalizeEscapes(cleaned, &text)) return false;

    std::string_view rest = text;
    bool scheme = false;
    if (!rest.empty() && IsAlpha(rest[0])) {
        size_t i = 1;
        while (i < rest.size() && (IsAlpha(rest[i]) || IsDigit(rest[i]) || rest[i] == '+' ||
                                   rest[i] == '-' || rest[i] == '.'))
            ++i;
        if (i < rest.size() && rest[i] == ':') {
            scheme = true;
            rest.remove_prefix(i + 1);
        }
    }
    rest = rest.substr(0, rest.find('?'));
    if (scheme) {
        if (!rest.starts_with("//")) return false;
        rest.remove_prefix(2);
    }
    std::string_view hostPart = rest.substr(0, rest.find('/'));
    if (hostPart.empty()) return false;
    return CanonicalizeHost(hostPart, host);
}

bool CanonicalizeHost(std::string_view hostPart, std::string* result) {
    if (size_t at = hostPart.rfind('@'); at != std::string_view::npos)
        hostPart.remove_prefix(at + 1);
    if (hostPart.size() > kMaxHost * 3) return false;  // escaped, at most three bytes each
    if (!hostPart.empty() && hostPart[0] == '[' && hostPart.find(']') == std::string_view::npos)
        return false;
    std::string host(hostPart);
    // A trailing port: ":" and one or more digits at the end.
    size_t digits = 0;
    while (digits < host.size() && IsDigit(host[host.size() - 1 - digits])) ++digits;
    if (digits > 0 && digits < host.size() && host[host.size() - 1 - digits] == ':')
        host.resize(host.size() - 1 - digits);

    std::string decoded;
    PercentDecodeOnce(host, &decoded);
    bool wide = false;
    for (unsigned char c : decoded) wide |= c > 128;
    if (wide && !ToAsciiHostName(decoded, &host)) return false;

    std::string collapsed;
    for (char c : host)
        if (c != '.' || (!collapsed.empty() && collapsed.back() != '.')) collapsed.push_back(c);
    while (!collapsed.empty() && collapsed.back() == '.') collapsed.pop_back();

    std::string ip = CanonicalIpHost(collapsed);
    if (!ip.empty()) {
        *result = ip;
    } else {
        *result = Kestrin::StringUtil::ToLowerA(collapsed);
    }
    return true;
}

std::string CanonicalNumber(std::string_view part, int bytes) {
    if (bytes < 1 || bytes > 4 || part.empty()) return {};
    uint64_t value = 0;
    auto accumulate = [&](std::string_view digits, int base) {
        if (digits.empty()) return false;
        for (char c : digits) {
            int d = HexValue(c);
            if (d < 0 || d >= base) return false;
            value = value * uint64_t(base) + uint64_t(d);
            if (value > 0xFFFFFFFFu) return false;
        }
        return true;
    };
    bool ok;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X'))
        ok = accumulate(part.substr(2), 16);
    else if (part[0] == '0')
        ok = accumulate(part.substr(1), 8);
    else
        ok = accumulate(part, 10);
    if (!ok) return {};
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) {
        out += std::to_string((value >> (8 * i)) & 0xFF);
        if (i) out.push_back('.');
    }
    return out;
}

std::string CanonicalIpHost(std::string_view host) {
    // "^((?:0x[0-9a-f]+|[0-9\.])+)$", case-insensitive: digits and dots, and "0x" runs
    // followed by hexadecimal digits.
    if (host.empty()) return {};
    for (size_t i = 0; i < host.size();) {
        if (host[i] == '0' && i + 2 < host.size() && (host[i + 1] == 'x' || host[i + 1] == 'X') &&
            HexValue(host[i + 2]) >= 0) {
            i += 2;
            while (i < host.size() && HexValue(host[i]) >= 0) ++i;
        } else if (IsDigit(host[i]) || host[i] == '.') {
            ++i;
        } else {
            return {};
        }
    }
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() > 4) return {};
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        const int bytes = i + 1 < parts.size() ? 1 : int(5 - parts.size());
        std::string number = CanonicalNumber(parts[i], bytes);
        if (number.empty()) return {};
        if (i) out.push_back('.');
        out += number;
    }
    return out;
}

std::vector<uint32_t> DecodeUtf8(std::string_view text) {
    std::vector<uint32_t> out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        uint32_t cp;
        size_t more;
        unsigned char low = 0x80, high = 0xBF;
        if (c < 0x80) {
            cp = c, more = 0;
        } else if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1F, more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F, more = 2;
            if (c == 0xE0) low = 0xA0;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07, more = 3;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return {};
        }
        if (more > n - i - 1) return {};
        for (size_t k = 1; k <= more; ++k) {
            const unsigned char b = s[i + k];
            if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return {};
            cp = cp << 6 | (b & 0x3F);
        }
        if (cp == 0xFFFE || cp == 0xFFFF) return {};
        out.push_back(cp);
        i += more + 1;
    }
    return out;
}

namespace Punycode {

namespace {
constexpr uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700,
                   kInitialBias = 72, kInitialN = 128;

uint32_t Adapt(uint32_t delta, uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
        delta /= kBase - kTmin;
        k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

char Digit(uint32_t d) { return char(d < 26 ? 'a' + d : '0' + (d - 26)); }
}  // namespace

int Encode(const std::vector<uint32_t>& input, size_t* capacity, char* out) {
    const size_t room = *capacity;
    size_t written = 0;
    auto put = [&](char c) {
        if (written >= room) return false;
        out[written++] = c;
        return true;
    };
    for (uint32_t cp : input)
        if (cp < 0x80 && !put(char(cp))) return 2;
    const uint32_t basic = uint32_t(written);
    uint32_t handled = basic;
    if (basic > 0 && !put('-')) return 2;
    uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
    while (handled < input.size()) {
        uint32_t m = 0xFFFFFFFF;
        for (uint32_t cp : input)
            if (cp >= n && cp < m) m = cp;
        if ((m - n) > (0xFFFFFFFF - delta) / (handled + 1)) return 3;
        delta += (m - n) * (handled + 1);
        n = m;
        for (uint32_t cp : input) {
            if (cp < n && ++delta == 0) return 3;
            if (cp == n) {
                uint32_t q = delta;
                for (uint32_t k = kBase;; k += kBase) {
                    const uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
                    if (q < t) break;
                    if (!put(Digit(t + (q - t) % (kBase - t)))) return 2;
                    q = (q - t) / (kBase - t);
                }
                if (!put(Digit(q))) return 2;
                bias = Adapt(delta, handled + 1, handled == basic);
                delta = 0;
                ++handled;
            }
        }
        ++delta;
        ++n;
    }
    *capacity = written;
    return 0;
}

}  // namespace Punycode

bool ToAsciiLabel(std::string_view label, std::string* ascii) {
    bool wide = false;
    for (unsigned char c : label) wide |= c > 128;
    if (!wide) {
        *ascii = std::string(label);
        return true;
    }
    std::vector<uint32_t> points = DecodeUtf8(label);
    if (points.empty()) return false;
    char buffer[159];
    size_t capacity = sizeof buffer;
    if (Punycode::Encode(points, &capacity, buffer) != 0 || capacity > 158) return false;
    *ascii = "xn--" + std::string(buffer, capacity);
    return true;
}

bool ToAsciiHostName(std::string_view host, std::string* ascii) {
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t dot = host.find('.', start);
        std::string_view label =
            host.substr(start, dot == std::string_view::npos ? dot : dot - start);
        std::string converted;
        if (!label.empty() && !ToAsciiLabel(label, &converted)) return false;
        out += converted;
        if (dot == std::string_view::npos) break;
        out.push_back('.');
        start = dot + 1;
    }
    *ascii = out;
    return true;
}

}  // namespace Velnor::NetFilter
