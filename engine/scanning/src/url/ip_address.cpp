#include "umbrane/net/ip_address.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "url/escapes.h"

namespace Umbrane::Net {

IPAddress::IPAddress(const std::array<uint8_t, 4>& ipv4) : family_(kIPv4) {
    std::copy(ipv4.begin(), ipv4.end(), bytes_.begin());
}

IPAddress::IPAddress(const uint8_t* address, uint64_t scopeId) : family_(kIPv6) {
    if (!address) throw std::invalid_argument("Address is null.");
    if (scopeId > UINT32_MAX) throw std::out_of_range("Scope ID is out of range.");
    std::memcpy(bytes_.data(), address, bytes_.size());
    scopeId_ = static_cast<uint32_t>(scopeId);
}

IPAddress::IPAddress(IPAddress&& other) noexcept : IPAddress(other) { other.Clear(); }

IPAddress& IPAddress::operator=(IPAddress&& other) noexcept {
    if (this != &other) {
        *this = other;
        other.Clear();
    }
    return *this;
}

void IPAddress::Clear() noexcept {
    family_ = kNone;
    bytes_.fill(0);
    scopeId_ = 0;
}

std::span<const uint8_t> IPAddress::Bytes() const noexcept {
    return {bytes_.data(), family_ == kIPv4 ? 4u : family_ == kIPv6 ? 16u : 0u};
}

std::optional<IPAddress> IPAddress::ParseIPv6(std::string_view text) {
    using Url::detail::HexValue;
    using Url::detail::IsHexDigit;

    uint64_t scope = 0;
    if (size_t percent = text.find('%'); percent != std::string_view::npos) {
        std::string_view digits = text.substr(percent + 1);
        if (digits.empty()) return std::nullopt;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            scope = scope * 10 + (c - '0');
            if (scope > UINT32_MAX) return std::nullopt;
        }
        text = text.substr(0, percent);
    }

    // Groups before and after the "::", if there is one.
    uint16_t head[8], tail[8];
    size_t headCount = 0, tailCount = 0;
    bool elided = false;
    size_t i = 0;
    if (text.starts_with("::")) {
        elided = true;
        i = 2;
    }
    while (i < text.size()) {
        uint32_t group = 0;
        size_t start = i;
        while (i < text.size() && IsHexDigit(text[i])) {
            group = group * 16 + HexValue(text[i++]);
            if (group > 0xFFFF) return std::nullopt;
        }
        if (i == start) return std::nullopt;
        size_t& count = elided ? tailCount : headCount;
        if (headCount + tailCount == 8) return std::nullopt;
        (elided ? tail : head)[count++] = static_cast<uint16_t>(group);
        if (i == text.size()) break;
        if (text[i] != ':' || i + 1 == text.size()) return std::nullopt;  // a trailing ":"
        ++i;
        if (text[i] == ':') {
            if (elided) return std::nullopt;
            elided = true;
            ++i;
        }
    }
    // "::" stands for at least one zero group; without it there must be all eight.
    if (elided ? headCount + tailCount > 7 : headCount != 8) return std::nullopt;

    uint8_t bytes[16] = {};
    for (size_t k = 0; k < headCount; ++k) {
        bytes[2 * k] = static_cast<uint8_t>(head[k] >> 8);
        bytes[2 * k + 1] = static_cast<uint8_t>(head[k]);
    }
    for (size_t k = 0; k < tailCount; ++k) {
        size_t at = 8 - tailCount + k;
        bytes[2 * at] = static_cast<uint8_t>(tail[k] >> 8);
        bytes[2 * at + 1] = static_cast<uint8_t>(tail[k]);
    }
    return IPAddress(bytes, scope);
}

}  // namespace Umbrane::Net
