// The settings and reset passwords at rest.
//
// A password is never stored in clear: the GlobalSettings keys "pass" and "restPass" (and
// table Account) hold a salted PBKDF2-HMAC-SHA256 digest in the text form
//   pbkdf2-sha256$<iterations>$<salt, 32 hex digits>$<digest, 64 hex digits>
// and a typed password is checked against it. Older releases kept "pass" in clear (before
// schema version 11) or in the reversible stored-value form; both are turned into the
// digest when met.
//
// Hash, IsHash and Verify are pure apart from the random salt; all are safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "velnor/database/service_database.h"

namespace Velnor::Database {

namespace SettingsPassword {

inline constexpr std::uint32_t kDefaultIterations = 600000;

// The stored form of `password` (its UTF-8 bytes) under a new random salt. Throws
// std::runtime_error when no random bytes can be had.
std::u16string Hash(std::u16string_view password, std::uint32_t iterations = kDefaultIterations);

// True when `stored` has the digest form above (whatever its password).
bool IsHash(std::u16string_view stored);

// True when `typed` is the password whose digest `stored` holds; false for anything that
// is not a well-formed digest. Compares in constant time.
bool Verify(std::u16string_view typed, std::u16string_view stored);

// The digest kept in GlobalSettings under `key` ("pass" or "restPass"). A value an earlier
// release stored in the reversible stored-value form is decoded, digested and written
// back first. With no value (or an empty one) the result is the digest of `fallback`, not
// stored, or the empty text when `fallback` is empty. Errors of the database raise.
std::u16string LoadDigest(ServiceDatabase& database, const std::u16string& key,
                          std::u16string_view fallback);

// Stores the digest of `password` under `key`.
void Store(ServiceDatabase& database, const std::u16string& key, std::u16string_view password);

}  // namespace SettingsPassword

}  // namespace Velnor::Database
