#include "kestrin/globalization.h"

#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <climits>

#include "platform/text.h"

namespace Kestrin::Globalization {
namespace {

constexpr std::u16string_view kSystemDefaultName = u"!x-sys-default-locale";

// The ICU locale a culture record stands for.
std::string IcuLocale(const CultureInfo& culture) {
    if (culture.Name == kSystemDefaultName || culture.Name.empty()) return uloc_getDefault();
    return platform::ToUtf8(culture.Name);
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

std::u16string TextInfo::ToUpper(const CultureInfo& culture, std::u16string_view text) {
    if (text.size() > INT32_MAX / 4) return {};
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
