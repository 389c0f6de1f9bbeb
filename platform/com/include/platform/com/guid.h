// The 16-byte GUID in its Windows memory layout (little-endian Data1..Data3, then eight
// bytes), shared by the engine's class and interface ids and the service's GUID values.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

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

// The value of a hexadecimal digit of either case, -1 for any other character.
constexpr int HexDigitValue(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// Reads the 32 digits of a GUID's 36-character text at their fixed places (8-4-4-4-12;
// the four places between the groups are not looked at). text must hold 36 characters.
// False, and guid untouched, when one of them is not a hexadecimal digit.
template <class Char>
constexpr bool ReadGuidDigits(const Char* text, GUID& guid) {
    bool ok = true;
    auto field = [&](int begin, int digits) {
        uint32_t value = 0;
        for (int i = 0; i < digits; ++i) {
            const int d = HexDigitValue(static_cast<char32_t>(text[begin + i]));
            if (d < 0) ok = false;
            value = value << 4 | static_cast<uint32_t>(d & 0xF);
        }
        return value;
    };
    GUID g{};
    g.Data1 = field(0, 8);
    g.Data2 = static_cast<uint16_t>(field(9, 4));
    g.Data3 = static_cast<uint16_t>(field(14, 4));
    g.Data4[0] = static_cast<uint8_t>(field(19, 2));
    g.Data4[1] = static_cast<uint8_t>(field(21, 2));
    for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(field(24 + 2 * i, 2));
    if (ok) guid = g;
    return ok;
}

// The canonical text of a GUID: 36 characters, lower-case digits in groups 8-4-4-4-12
// joined by "-", no braces.
template <class Char>
std::basic_string<Char> GuidText(const GUID& guid) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::basic_string<Char> out;
    out.reserve(36);
    auto put = [&](uint64_t value, int digits) {
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
            out.push_back(static_cast<Char>(kDigits[value >> shift & 0xF]));
    };
    put(guid.Data1, 8);
    out.push_back(Char('-'));
    put(guid.Data2, 4);
    out.push_back(Char('-'));
    put(guid.Data3, 4);
    out.push_back(Char('-'));
    put(guid.Data4[0], 2);
    put(guid.Data4[1], 2);
    out.push_back(Char('-'));
    for (int i = 2; i < 8; ++i) put(guid.Data4[i], 2);
    return out;
}

// Reads 32 contiguous hexadecimal digits or the 8-4-4-4-12 dashed form, either case, bare,
// in braces or in square brackets, after optional leading white space; what follows the
// GUID is not examined. True and guid written, or false and guid untouched.
bool ParseGuid(std::u16string_view text, GUID& guid);

// A GUID from its 36-character registry text without braces
// ("8473B008-E26A-40AF-8F2D-47F8D0674B7E"), evaluated at compile time so that a mistyped
// identifier fails the build instead of naming a different interface.
consteval GUID MakeGuid(const char (&text)[37]) {
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        throw "GUID text must be 8-4-4-4-12";
    }
    GUID g{};
    if (!ReadGuidDigits(text, g)) throw "not a hexadecimal digit";  // ids are written by hand
    return g;
}

}  // namespace platform::com
