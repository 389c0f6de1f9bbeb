// The Windows scalar type names that the COM-style interfaces are declared with, at their
// Windows x64 widths (LONG and ULONG are 32 bits, as on Windows, not as `long` here).
#pragma once

#include <cstdint>

using BYTE = uint8_t;
using USHORT = uint16_t;
using ULONG = uint32_t;
using LONG = int32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using BOOL = int32_t;
using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
using SCODE = int32_t;
using DATE = double;

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;
