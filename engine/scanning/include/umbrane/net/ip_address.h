// The engine's IP address value: family 2 (IPv4, 4 bytes), 23 (IPv6, 16 bytes, scope id)
// or 0 (none), and the IPv6 text form the URL lookup recognises as a host literal.
//
// A plain value, not shared while it changes. Construction raises std::invalid_argument
// "Address is null." for a null byte pointer and std::out_of_range "Scope ID is out of
// range." for a scope id that does not fit 32 bits; parsing answers nullopt.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace Umbrane::Net {

class IPAddress {
  public:
    static constexpr uint16_t kNone = 0;
    static constexpr uint16_t kIPv4 = 2;
    static constexpr uint16_t kIPv6 = 23;

    IPAddress() = default;
    explicit IPAddress(const std::array<uint8_t, 4>& ipv4);
    // An IPv6 address from 16 bytes at address.
    IPAddress(const uint8_t* address, uint64_t scopeId);

    IPAddress(const IPAddress&) = default;
    IPAddress& operator=(const IPAddress&) = default;
    // A moved-from address has family 0 and zero bytes.
    IPAddress(IPAddress&& other) noexcept;
    IPAddress& operator=(IPAddress&& other) noexcept;

    // The standard IPv6 text form: up to eight groups of hexadecimal digits (each at most
    // 0xFFFF) separated by ":", one "::" for a run of zero groups, optionally "%" and a
    // decimal scope id. A dotted IPv4 tail is not accepted.
    static std::optional<IPAddress> ParseIPv6(std::string_view text);

    uint16_t Family() const noexcept { return family_; }
    // The 4 or 16 address bytes (none for family 0).
    std::span<const uint8_t> Bytes() const noexcept;
    uint32_t ScopeId() const noexcept { return scopeId_; }

    friend bool operator==(const IPAddress&, const IPAddress&) = default;

  private:
    void Clear() noexcept;

    uint16_t family_ = kNone;
    std::array<uint8_t, 16> bytes_{};
    uint32_t scopeId_ = 0;
};

}  // namespace Umbrane::Net
