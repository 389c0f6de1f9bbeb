// The 16-byte GUID in its Windows memory layout (little-endian Data1..Data3, then eight
// bytes), shared by the engine's class and interface ids and the service's GUID values.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];

    friend bool operator==(const GUID& a, const GUID& b) noexcept {
        return std::memcmp(&a, &b, sizeof(GUID)) == 0;
    }
    friend std::strong_ordering operator<=>(const GUID& a, const GUID& b) noexcept {
        int c = std::memcmp(&a, &b, sizeof(GUID));
        return c < 0   ? std::strong_ordering::less
               : c > 0 ? std::strong_ordering::greater
                       : std::strong_ordering::equal;
    }
};
static_assert(sizeof(GUID) == 16);

using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline constexpr GUID GUID_NULL{};

namespace platform::com {

namespace detail {
consteval uint32_t HexDigit(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint32_t>(c - 'A' + 10);
    throw "not a hexadecimal digit";  // a compile-time error: ids are written by hand
}
consteval uint32_t HexField(const char* text, int begin, int digits) {
    uint32_t value = 0;
    for (int i = 0; i < digits; ++i) value = value * 16 + HexDigit(text[begin + i]);
    return value;
}
}  // namespace detail

// A GUID from its 36-character registry text without braces
// ("8473B008-E26A-40AF-8F2D-47F8D0674B7E"), evaluated at compile time so that a mistyped
// identifier fails the build instead of naming a different interface.
consteval GUID MakeGuid(const char (&text)[37]) {
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        throw "GUID text must be 8-4-4-4-12";
    }
    GUID g{};
    g.Data1 = detail::HexField(text, 0, 8);
    g.Data2 = static_cast<uint16_t>(detail::HexField(text, 9, 4));
    g.Data3 = static_cast<uint16_t>(detail::HexField(text, 14, 4));
    g.Data4[0] = static_cast<uint8_t>(detail::HexField(text, 19, 2));
    g.Data4[1] = static_cast<uint8_t>(detail::HexField(text, 21, 2));
    for (int i = 0; i < 6; ++i) {
        g.Data4[2 + i] = static_cast<uint8_t>(detail::HexField(text, 24 + 2 * i, 2));
    }
    return g;
}

}  // namespace platform::com
