// Kestrin::Guid: making, writing, reading and comparing 16-byte GUIDs.
//
// Wherever a GUID travels in a message or a database column it travels as its canonical
// text: 36 characters, lower case, groups 8-4-4-4-12 separated by "-", no braces. The first
// three groups are Data1, Data2 and Data3 (most significant digit first), the last two the
// eight bytes of Data4 in order.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/guid.h"

namespace Kestrin::Guid {

// A new random (version 4, RFC 4122 variant) GUID from the kernel's random source.
// Throws std::system_error when the kernel gives no random bytes.
GUID NewGuid();
// NewGuid as canonical text.
std::u16string NewGuidString();

// The canonical text (always 36 characters).
std::u16string ToString(const GUID& guid);
// The same; kept for the callers that trim their texts.
std::u16string ToTrimmedString(const GUID& guid);

// Reads 32 contiguous hexadecimal digits or the 8-4-4-4-12 dashed form, either case, bare,
// in braces or in square brackets, after optional leading white space; what follows the
// GUID is not examined. True and guid written, or false and guid untouched.
bool TryParse(std::u16string_view text, GUID& guid);

// All 16 bytes equal.
bool Equals(const GUID& a, const GUID& b);

}  // namespace Kestrin::Guid
