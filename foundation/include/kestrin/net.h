// Kestrin::Net: is a host text a literal IP address? The web and DNS protection asks
// TryParseIPv4 and then TryParseIPv6 before it looks a host up in its lists.
//
// Both parsers are strict: the empty text is no address, numbers never wrap, and only the
// standard textual forms are accepted (dotted-decimal IPv4 of four parts; IPv6 of eight
// groups of one to four hexadecimal digits, or fewer with one "::", optionally followed by
// "%" and a decimal scope id; IPv6 with an embedded dotted IPv4 part is not accepted).
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace Kestrin::Net {

inline constexpr uint16_t kFamilyIPv4 = 2;   // AF_INET of the Windows wire values
inline constexpr uint16_t kFamilyIPv6 = 23;  // AF_INET6 of the Windows wire values

struct IpAddress {
    uint16_t Family = 0;
    uint8_t Address[16] = {};  // network order; IPv4 fills the first four bytes only
    uint32_t ScopeId = 0;      // 0 for IPv4
};

// True and address filled (family 2, four bytes, scope 0; the other twelve bytes are left
// as they were), or false and address untouched. Each of the four parts is a decimal
// number of 0 to 255 with optional white space around it.
bool TryParseIPv4(std::string_view text, IpAddress& address);

// True and address filled (family 23, sixteen bytes, scope id), or false and untouched.
bool TryParseIPv6(std::string_view text, IpAddress& address);

}  // namespace Kestrin::Net
