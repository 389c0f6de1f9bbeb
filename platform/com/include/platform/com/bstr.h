// BSTR: UTF-16 text that knows its own length, as COM-style interfaces pass text.
//
// A BSTR points at the first char16_t of a block laid out as on Windows: a 4-byte byte
// length, the text, and a terminating NUL char16_t that the length does not count. The
// text may hold NULs of its own; only the prefix says where it ends. A null BSTR is the
// empty text.
//
// Blocks come from malloc and go back to free, so a BSTR made in one library may be freed
// by another (the engine library and the service each link their own copy of this code).
// All functions are thread-safe; a BSTR itself is owned by one holder at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/com/types.h"

using OLECHAR = char16_t;
using BSTR = OLECHAR*;

// Copies text up to its first NUL. Null text gives null. Null on out-of-memory.
BSTR SysAllocString(const OLECHAR* text);
// Copies `length` characters (NULs included); a null text gives `length` zero characters.
// Null on out-of-memory or a length whose byte count does not fit the 32-bit prefix.
BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length);
// Copies `bytes` bytes (odd counts allowed); a null source leaves them zeroed.
BSTR SysAllocStringByteLen(const char* source, uint32_t bytes);
// Frees a BSTR made by the functions above; null is allowed.
void SysFreeString(BSTR text);
// Length in characters (byte length / 2) and in bytes; 0 for null.
uint32_t SysStringLen(BSTR text);
uint32_t SysStringByteLen(BSTR text);

namespace platform::com {

struct BstrDeleter {
    void operator()(OLECHAR* text) const noexcept { SysFreeString(text); }
};
// Owns one BSTR.
using UniqueBstr = std::unique_ptr<OLECHAR, BstrDeleter>;

// A new BSTR of the whole view (NULs included); throws std::bad_alloc when memory runs out.
UniqueBstr MakeBstr(std::u16string_view text);
// The whole text of a BSTR, embedded NULs included; empty for null.
std::u16string_view BstrView(BSTR text) noexcept;

}  // namespace platform::com
