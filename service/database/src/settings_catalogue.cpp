#include "velnor/database/settings_catalogue.h"

#include <limits>
#include <type_traits>

namespace Velnor::Database {

namespace {

bool IsBlank(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

std::u16string_view WithoutTrailingNuls(std::u16string_view text) {
    while (!text.empty() && text.back() == u'\0') text.remove_suffix(1);
    return text;
}

// Parses `text` as the declaration's type into `field`; false (field untouched) when
// rejected.
template <class T>
bool Parse(const SettingDeclaration& declaration, std::u16string_view text, T& field) {
    if constexpr (std::is_same_v<T, int32_t>) {
        int32_t value = 0;
        if (!ParseSettingInteger(text, value) || value < declaration.low || value > declaration.high)
            return false;
        field = value;
    } else if constexpr (std::is_same_v<T, bool>) {
        field = ParseSettingFlag(text);
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        uint64_t value = 0;
        if (!ParseSettingMegabytes(text, value) || value < static_cast<uint64_t>(declaration.low) ||
            value > static_cast<uint64_t>(declaration.high))
            return false;
        field = value;
    } else {
        text = WithoutTrailingNuls(text);
        if (text.empty()) return false;
        field = std::u16string(text);
    }
    return true;
}

}  // namespace

std::optional<SettingKey> FindSetting(std::u16string_view key) {
    for (const SettingDeclaration& declaration : kSettingDeclarations) {
        if (declaration.key == key) return declaration.id;
    }
    return std::nullopt;
}

bool ParseSettingInteger(std::u16string_view text, int32_t& value) {
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    const size_t digitsStart = i;
    int64_t magnitude = 0;
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - u'0');
        if (magnitude > kLimit) return false;
    }
    if (i == digitsStart) return false;
    const int64_t result = negative ? -magnitude : magnitude;
    if (result > std::numeric_limits<int32_t>::max()) return false;
    value = static_cast<int32_t>(result);
    return true;
}

bool ParseSettingMegabytes(std::u16string_view text, uint64_t& value) {
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i < text.size() && text[i] == u'+') ++i;
    if (i == text.size()) return false;
    uint64_t result = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9') return false;
        const uint64_t digit = static_cast<uint64_t>(text[i] - u'0');
        if (result > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

std::u16string SettingText(int32_t value) {
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

bool ApplySetting(ServiceSettings& settings, std::u16string_view key, std::u16string_view value) {
#define VELNOR_APPLY(field, stored, type, initial, low, high, reach)                  \
    if (key == u"" stored) {                                                          \
        Parse(Declaration(SettingKey::field), value, settings.field);                 \
        return true;                                                                  \
    }
    VELNOR_SERVICE_SETTINGS(VELNOR_APPLY)
#undef VELNOR_APPLY
    return false;
}

void ResetAndApplySetting(ServiceSettings& settings, SettingKey id, std::u16string_view value) {
    const ServiceSettings defaults;
    switch (id) {
#define VELNOR_RESET(field, stored, type, initial, low, high, reach)                   \
    case SettingKey::field:                                                            \
        settings.field = defaults.field;                                               \
        Parse(Declaration(id), value, settings.field);                                 \
        return;
        VELNOR_SERVICE_SETTINGS(VELNOR_RESET)
#undef VELNOR_RESET
    }
}

ServiceSettings ReadSettings(const std::vector<GlobalSetting>& rows) {
    ServiceSettings settings;
    for (const GlobalSetting& row : rows) ApplySetting(settings, row.Key, row.Value);
    return settings;
}

std::vector<SettingKey> ChangedSettings(const ServiceSettings& before, const ServiceSettings& after) {
    std::vector<SettingKey> changed;
#define VELNOR_COMPARE(field, ...) \
    if (before.field != after.field) changed.push_back(SettingKey::field);
    VELNOR_SERVICE_SETTINGS(VELNOR_COMPARE)
#undef VELNOR_COMPARE
    return changed;
}

CloudScanLimits CloudLimitsOf(const ServiceSettings& settings) {
    CloudScanLimits limits;
    limits.hashMb = settings.cHM > 0 ? settings.cHM : settings.cScanType == 2 ? 15 : 10;
    limits.fileMb = settings.cFM > 0 ? settings.cFM : settings.cScanType == 2 ? 10 : 5;
    const int64_t bytes = int64_t{limits.fileMb} << 20;
    limits.fileBytes = bytes > std::numeric_limits<int32_t>::max()
                           ? std::numeric_limits<int32_t>::max()
                           : static_cast<int32_t>(bytes);
    return limits;
}

}  // namespace Velnor::Database
