// The stored-value codec: the reversible form of settings passwords ("pass", "restPass")
// that a GlobalSettings row may hold from an earlier release. It hides nothing, so the
// service only reads it, to turn such values into digests (velnor/database/settings_password.h).
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace Velnor::Database {

// Encoding (encode true): the text without its trailing NULs, serialised as a
// ServiceEncrptionStruct, written as upper-case hexadecimal, two digits per byte.
// Decoding: the reverse; a text that is not such a form gives the empty text.
std::u16string ConvertStoredValue(std::u16string_view text, bool encode);

}  // namespace Velnor::Database
