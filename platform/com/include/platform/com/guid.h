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
        return c < 0 ? std::strong_ordering::less
                     : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
    }
};
static_assert(sizeof(GUID) == 16);

using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline constexpr GUID GUID_NULL{};
