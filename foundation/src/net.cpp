#include "kestrin/net.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kestrin/string_util.h"

namespace Kestrin::Net {
namespace {

using Kestrin::StringUtil::HexValue;

bool HasDigit(std::string_view text) { return text.find_first_of("0123456789") != text.npos; }

// Groups of one to four hexadecimal digits separated by single ":"; "" holds no group.
bool ParseGroups(std::string_view text, std::vector<uint16_t>& groups) {
    if (text.empty()) return true;
    size_t start = 0;
    for (;;) {
        const size_t end = std::min(text.find(':', start), text.size());
        const std::string_view piece = text.substr(start, end - start);
        if (piece.empty() || piece.size() > 4 || groups.size() == 8) return false;
        uint32_t value = 0;
        for (char c : piece) {
            const int d = HexValue(c);
            if (d < 0) return false;
            value = value << 4 | static_cast<uint32_t>(d);
        }
        groups.push_back(static_cast<uint16_t>(value));
        if (end == text.size()) return true;
        start = end + 1;
    }
}

}  // namespace

bool TryParseIPv4(std::string_view text, IpAddress& address) {
    const std::vector<std::string> parts = StringUtil::SplitByDot(text);
    if (parts.size() != 4) return false;
    uint8_t bytes[4];
    for (size_t i = 0; i < 4; ++i) {
        uint32_t value = 0;
        // A part of white space alone would read as 0: an address needs digits.
        if (!HasDigit(parts[i]) || !StringUtil::TryParseUInt32(parts[i], value) || value > 255)
            return false;
        bytes[i] = static_cast<uint8_t>(value);
    }
    address.Family = kFamilyIPv4;
    std::memcpy(address.Address, bytes, 4);
    address.ScopeId = 0;
    return true;
}

bool TryParseIPv6(std::string_view text, IpAddress& address) {
    text = text.substr(0, text.find('\0'));  // the text ends at its terminator
    if (text.empty()) return false;

    uint32_t scope = 0;
    const size_t percent = text.find('%');
    if (percent != text.npos) {
        const std::string_view digits = text.substr(percent + 1);
        if (digits.empty()) return false;
        uint64_t value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<uint64_t>(c - '0');
            if (value > UINT32_MAX) return false;
        }
        scope = static_cast<uint32_t>(value);
        text = text.substr(0, percent);
    }

    std::vector<uint16_t> head, tail;
    const size_t gap = text.find("::");
    if (gap == text.npos) {
        if (!ParseGroups(text, head) || head.size() != 8) return false;
    } else {
        if (text.find("::", gap + 1) != text.npos) return false;  // one "::" at most
        if (!ParseGroups(text.substr(0, gap), head) || !ParseGroups(text.substr(gap + 2), tail))
            return false;
        if (head.size() + tail.size() > 7) return false;  // "::" stands for one group or more
    }

    uint8_t bytes[16] = {};
    auto store = [&](size_t group, uint16_t value) {
        bytes[2 * group] = static_cast<uint8_t>(value >> 8);
        bytes[2 * group + 1] = static_cast<uint8_t>(value);
    };
    for (size_t g = 0; g < head.size(); ++g) store(g, head[g]);
    for (size_t g = 0; g < tail.size(); ++g) store(8 - tail.size() + g, tail[g]);

    address.Family = kFamilyIPv6;
    std::memcpy(address.Address, bytes, 16);
    address.ScopeId = scope;
    return true;
}

}  // namespace Kestrin::Net
