// Kestrin::Globalization: culture-aware upper-casing, as the service needs it for the
// keys of its scan cache (file paths are upper-cased with the system default culture
// before they are hashed).
//
// Case mapping is ICU's full, locale-sensitive mapping (so an e with acute accent becomes
// upper case, and the Turkish dotted i follows a Turkish system locale). The system default
// locale is ICU's default, taken from the service's environment (LC_ALL, LC_MESSAGES, LANG).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Kestrin::Globalization {

struct CultureInfo {
    int32_t LocaleId = 0;  // the Windows LCID of the locale; 0 when none is known
    std::u16string Name;   // "!x-sys-default-locale" stands for the system default locale

    // A record for the system default locale. Never throws except std::bad_alloc.
    static CultureInfo GetSystemDefault();
    // The process's one system-default record, made on first use (thread-safe).
    static const CultureInfo& SystemDefault();
};

class TextInfo {
  public:
    // Upper-cases text for culture's locale; the result ends before the mapped text's
    // first NUL. An empty result when the mapping fails. Safe from any thread.
    static std::u16string ToUpper(const CultureInfo& culture, std::u16string_view text);
    // The same mapping for a text of ASCII bytes, without widening it: true with the upper
    // case in `upper` (up to the text's first NUL) when ToUpper of the widened text gives
    // plain ASCII; false, `upper` unspecified, for a text with any other byte, or with an
    // "i" in a Turkic locale, which ToUpper must map. Safe from any thread.
    static bool ToUpperAscii(const CultureInfo& culture, std::string_view text, std::string& upper);
};

}  // namespace Kestrin::Globalization
