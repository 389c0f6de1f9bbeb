#include "url/escapes.h"

#include <cstdint>
#include <vector>

#include "umbrane/url/canonical_url.h"

namespace Umbrane::Url::detail {

std::string UnescapeOnce(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '%' && i + 2 < text.size() && IsHexDigit(text[i + 1]) &&
            IsHexDigit(text[i + 2])) {
            out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 3;
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

namespace {

// Passes are run over a linked list of the text's bytes. A decoded byte takes the place of
// its "%", so list order stays the order of original positions. A pass can only decode a
// triple holding a byte the previous pass produced (a triple of bytes that were merely
// copied was already there, and decoded, in the previous pass), so after the first pass
// only the two bytes before each produced byte and the byte itself are visited. Text
// nested deep in "%25" escapes therefore costs its own length, not passes times length.
std::optional<std::string> UnescapeByList(std::string_view text, int passes) {
    // Byte positions are 32-bit to keep the list small; no URL comes near 4 GiB.
    if (text.size() >= UINT32_MAX) return std::nullopt;
    if (text.empty()) return std::string();
    constexpr uint32_t kNone = UINT32_MAX;
    const auto n = static_cast<uint32_t>(text.size());
    std::vector<char> value(text.begin(), text.end());
    std::vector<uint32_t> next(n), prev(n), candidates(n), produced;
    std::vector<int> touched(n, 0);  // the pass that consumed or produced the byte
    for (uint32_t i = 0; i < n; ++i) {
        next[i] = i + 1 < n ? i + 1 : kNone;
        prev[i] = i ? i - 1 : kNone;
        candidates[i] = i;
    }
    for (int pass = 1; pass <= passes; ++pass) {
        produced.clear();
        for (uint32_t c : candidates) {
            if (touched[c] == pass || value[c] != '%') continue;
            uint32_t a = next[c];
            uint32_t b = a == kNone ? kNone : next[a];
            if (b == kNone || !IsHexDigit(value[a]) || !IsHexDigit(value[b])) continue;
            value[c] = static_cast<char>(HexValue(value[a]) * 16 + HexValue(value[b]));
            next[c] = next[b];
            if (next[b] != kNone) prev[next[b]] = c;
            touched[a] = touched[b] = touched[c] = pass;
            produced.push_back(c);
        }
        if (produced.empty()) {
            std::string out;
            for (uint32_t i = 0; i != kNone; i = next[i]) out.push_back(value[i]);
            return out;
        }
        candidates.clear();
        for (uint32_t p : produced) {
            uint32_t p1 = prev[p];
            uint32_t p2 = p1 == kNone ? kNone : prev[p1];
            for (uint32_t c : {p2, p1, p}) {
                if (c != kNone && (candidates.empty() || c > candidates.back()))
                    candidates.push_back(c);
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> UnescapeRepeatedly(std::string_view text) {
    // Most texts settle within a few whole passes (a pass that decodes shortens the text);
    // only those that go on pay for the list.
    constexpr int kWholePasses = 4;
    std::string current(text);
    for (int pass = 1; pass <= kWholePasses; ++pass) {
        std::string next = UnescapeOnce(current);
        if (next.size() == current.size()) return current;
        current = std::move(next);
    }
    return UnescapeByList(current, kMaxUnescapePasses - kWholePasses);
}

std::string EscapeOnce(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto b = static_cast<uint8_t>(ch);
        if (b < 0x20 || b > 0x7E || b == ' ' || b == '#' || b == '%') {
            out.push_back('%');
            out.push_back(kDigits[b >> 4]);
            out.push_back(kDigits[b & 15]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

}  // namespace Umbrane::Url::detail
