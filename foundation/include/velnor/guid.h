// GUID text in the engine's form: 36 characters, 8-4-4-4-12 hexadecimal digits, no braces.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/guid.h"

namespace Velnor::Guid {

// Reads the 32 digits at their fixed places (characters 8, 13, 18 and 23 are not looked
// at). A text shorter than 36 characters, or a non-hexadecimal digit, throws
// std::out_of_range "Invalid input string".
GUID Parse(std::string_view text);

// Lower-case digits in groups 8-4-4-4-12 joined by "-".
std::string ToString(const GUID& guid);

}  // namespace Velnor::Guid
