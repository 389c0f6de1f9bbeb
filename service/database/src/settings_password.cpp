#include "velnor/database/settings_password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/text.h"
#include "velnor/database/stored_value.h"

namespace Velnor::Database {

namespace SettingsPassword {
namespace {

constexpr std::u16string_view kScheme = u"pbkdf2-sha256";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kDigestBytes = 32;
// Bounds a stored iteration count, so that a damaged or hostile value cannot stall the
// service in a check.
constexpr std::uint32_t kMaxIterations = 10000000;

std::u16string ToHex(const unsigned char* bytes, std::size_t size) {
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    std::u16string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
    }
    return text;
}

std::optional<std::vector<unsigned char>> FromHex(std::u16string_view text) {
    auto digit = [](char16_t c) -> int {
        if (c >= u'0' && c <= u'9') return c - u'0';
        if (c >= u'a' && c <= u'f') return c - u'a' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = digit(text[i]);
        int low = digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return bytes;
}

std::array<unsigned char, kDigestBytes> Derive(std::u16string_view password,
                                               const unsigned char* salt,
                                               std::uint32_t iterations) {
    std::string bytes = platform::ToUtf8(password);
    std::array<unsigned char, kDigestBytes> digest{};
    if (PKCS5_PBKDF2_HMAC(bytes.data(), static_cast<int>(bytes.size()), salt, kSaltBytes,
                          static_cast<int>(iterations), EVP_sha256(), digest.size(),
                          digest.data()) != 1) {
        throw std::runtime_error("password digest failed");
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return digest;
}

struct Parsed {
    std::uint32_t iterations;
    std::vector<unsigned char> salt;
    std::vector<unsigned char> digest;
};

std::optional<Parsed> Parse(std::u16string_view stored) {
    std::u16string_view parts[4];
    for (int i = 0; i < 3; ++i) {
        std::size_t at = stored.find(u'$');
        if (at == std::u16string_view::npos) return std::nullopt;
        parts[i] = stored.substr(0, at);
        stored.remove_prefix(at + 1);
    }
    parts[3] = stored;
    if (parts[0] != kScheme) return std::nullopt;
    std::string count = platform::ToUtf8(parts[1]);
    Parsed parsed{};
    auto [end, error] =
        std::from_chars(count.data(), count.data() + count.size(), parsed.iterations);
    if (error != std::errc() || end != count.data() + count.size() || parsed.iterations == 0 ||
        parsed.iterations > kMaxIterations) {
        return std::nullopt;
    }
    auto salt = FromHex(parts[2]);
    auto digest = FromHex(parts[3]);
    if (!salt || salt->size() != kSaltBytes || !digest || digest->size() != kDigestBytes) {
        return std::nullopt;
    }
    parsed.salt = std::move(*salt);
    parsed.digest = std::move(*digest);
    return parsed;
}

}  // namespace

std::u16string Hash(std::u16string_view password, std::uint32_t iterations) {
    if (iterations == 0 || iterations > kMaxIterations) {
        throw std::invalid_argument("password digest iterations out of range");
    }
    std::array<unsigned char, kSaltBytes> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
        throw std::runtime_error("no random bytes for a password salt");
    }
    auto digest = Derive(password, salt.data(), iterations);
    std::u16string text(kScheme);
    text += u'$';
    text += platform::FromUtf8(std::to_string(iterations));
    text += u'$';
    text += ToHex(salt.data(), salt.size());
    text += u'$';
    text += ToHex(digest.data(), digest.size());
    return text;
}

bool IsHash(std::u16string_view stored) { return Parse(stored).has_value(); }

bool Verify(std::u16string_view typed, std::u16string_view stored) {
    auto parsed = Parse(stored);
    if (!parsed) return false;
    auto digest = Derive(typed, parsed->salt.data(), parsed->iterations);
    return CRYPTO_memcmp(digest.data(), parsed->digest.data(), kDigestBytes) == 0;
}

std::u16string LoadDigest(ServiceDatabase& database, const std::u16string& key,
                          std::u16string_view fallback) {
    std::u16string stored;
    for (const GlobalSetting& setting : database.GetGlobalSettings()) {
        if (setting.Key == key) {
            stored = setting.Value;
            break;
        }
    }
    if (IsHash(stored)) return stored;
    std::u16string password = stored.empty() ? std::u16string() : ConvertStoredValue(stored, false);
    if (!password.empty()) {
        std::u16string digest = Hash(password);
        database.SetGlobalSetting(key, digest);
        return digest;
    }
    return fallback.empty() ? std::u16string() : Hash(fallback);
}

void Store(ServiceDatabase& database, const std::u16string& key, std::u16string_view password) {
    database.SetGlobalSetting(key, Hash(password));
}

}  // namespace SettingsPassword

}  // namespace Velnor::Database
