#include "velnor/globalization/globalization.h"

#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <climits>
#include <string_view>

#include "platform/text.h"

namespace Kestrin::Globalization {
namespace {

constexpr std::u16string_view kSystemDefaultName = u"!x-sys-default-locale";

// The ICU locale a culture record stands for.
std::string IcuLocale(const CultureInfo& culture) {
    if (culture.Name == kSystemDefaultName || culture.Name.empty()) return uloc_getDefault();
    return platform::ToUtf8(culture.Name);
}

// Of ASCII, a locale's upper-casing changes only the letters a to z, and only the Turkic
// locales map one of them otherwise (i to a capital I with a dot).
bool TurkicLocale(const std::string& locale) {
    char language[ULOC_LANG_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    uloc_getLanguage(locale.c_str(), language, sizeof language, &status);
    const std::string_view name(language);
    return U_FAILURE(status) || name == "tr" || name == "az";
}

}  // namespace

CultureInfo CultureInfo::GetSystemDefault() {
    CultureInfo culture;
    culture.Name = std::u16string(kSystemDefaultName);
    culture.LocaleId = static_cast<int32_t>(uloc_getLCID(uloc_getDefault()));
    return culture;
}

const CultureInfo& CultureInfo::SystemDefault() {
    static const CultureInfo culture = GetSystemDefault();
    return culture;
}

namespace {

// Whether the culture upper-cases an ASCII text as plain ASCII, and then the text up to its
// first NUL, upper-cased: the common path of ToUpper and ToUpperAscii.
template <class Char>
bool PlainAsciiUpper(const CultureInfo& culture, std::basic_string_view<Char> text, std::basic_string<Char>& out) {
    const bool ascii = std::all_of(text.begin(), text.end(), [](Char c) { return uint32_t(c) < 0x80; });
    if (!ascii || (text.find(Char('i')) != text.npos && TurkicLocale(IcuLocale(culture)))) return false;
    out.assign(text.substr(0, text.find(Char(0))));
    for (Char& c : out)
        if (c >= Char('a') && c <= Char('z')) c = Char(c - (Char('a') - Char('A')));
    return true;
}

}  // namespace

bool TextInfo::ToUpperAscii(const CultureInfo& culture, std::string_view text, std::string& upper) {
    return PlainAsciiUpper(culture, text, upper);
}

std::u16string TextInfo::ToUpper(const CultureInfo& culture, std::u16string_view text) {
    if (text.size() > INT32_MAX / 4) return {};
    // Most texts (paths, host names) are plain ASCII: mapped here, without the locale
    // look-ups of ICU's case mapping and the process-wide lock they take.
    if (std::u16string out; PlainAsciiUpper(culture, text, out)) return out;
    const std::string locale = IcuLocale(culture);
    const auto length = static_cast<int32_t>(text.size());
    // Upper-casing can lengthen a text (German sharp s gives SS); measure, then map.
    UErrorCode status = U_ZERO_ERROR;
    const int32_t needed = u_strToUpper(nullptr, 0, text.data(), length, locale.c_str(), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
    if (needed <= 0) return {};
    std::u16string out(static_cast<size_t>(needed), u'\0');
    status = U_ZERO_ERROR;
    const int32_t written =
        u_strToUpper(out.data(), needed, text.data(), length, locale.c_str(), &status);
    if (U_FAILURE(status) || written != needed) return {};
    out.resize(out.find(u'\0') == std::u16string::npos ? out.size() : out.find(u'\0'));
    return out;
}

}  // namespace Kestrin::Globalization
