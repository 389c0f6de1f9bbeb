#include "velnor/host/global_settings.h"

#include <limits>

#include "kestrin/string_util.h"

bool ParseSettingInteger(std::u16string_view text, int32_t& value) {
    size_t i = 0;
    auto blank = [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
    while (i < text.size() && blank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    size_t digitsStart = i;
    int64_t magnitude = 0;
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - u'0');
        if (magnitude > kLimit) return false;
    }
    if (i == digitsStart) return false;
    int64_t result = negative ? -magnitude : magnitude;
    if (result > std::numeric_limits<int32_t>::max()) return false;
    value = static_cast<int32_t>(result);
    return true;
}

void ApplyGlobalSettings(const std::vector<GlobalSetting>& rows, GlobalSettingsValues& values) {
    for (const GlobalSetting& row : rows) {
        const std::u16string& key = row.Key;
        const std::u16string& value = row.Value;
        if (key == u"updateChannel") {
            ParseSettingInteger(value, values.updateChannel);
        } else if (key == u"revableDeviceProtectionState") {
            values.removableDeviceProtection = ParseSettingBool(value);
        } else if (key == u"updateServers") {
            values.updateServers = value;
            Kestrin::StringUtil::TrimTrailingNulls(values.updateServers);
        } else if (key == u"dialogApparanceCount") {
            if (!value.empty()) ParseSettingInteger(value, values.dialogApparanceCount);
        } else if (key == u"removableMediaScanType") {
            ParseSettingInteger(value, values.removableMediaScanType);
        } else if (key == u"realTimeScanLogActive") {
            values.realTimeScanLogActive = ParseSettingBool(value);
        } else if (key == u"installLocation") {
            values.installLocation = value;
        } else if (key == u"cScanType") {
            ParseSettingInteger(value, values.cScanType);
        } else if (key == u"rSyncIntrvl") {
            ParseSettingInteger(value, values.rSyncIntrvl);
        } else if (key == u"rRCIntrvl") {
            ParseSettingInteger(value, values.rRCIntrvl);
        }
    }
}

void LoadCloudScanLimits(const std::vector<GlobalSetting>& rows, GlobalSettingsValues& values) {
    int32_t hashLimit = values.cScanType == 2 ? 15 : 10;
    int32_t fileLimit = values.cScanType == 2 ? 10 : 5;
    for (const GlobalSetting& row : rows) {
        int32_t parsed = 0;
        if (row.Key == u"cHM" && ParseSettingInteger(row.Value, parsed) && parsed > 0) {
            hashLimit = parsed;
        } else if (row.Key == u"cFM" && ParseSettingInteger(row.Value, parsed) && parsed > 0) {
            fileLimit = parsed;
        }
    }
    values.cloudHashLimitMb = hashLimit;
    values.cloudFileLimitMb = fileLimit;
    // Kept in 32 bits for its readers; a limit that would not fit is capped rather than
    // wrapped into a negative size.
    int64_t bytes = int64_t{fileLimit} << 20;
    values.cloudFileLimitBytes = bytes > std::numeric_limits<int32_t>::max()
                                     ? std::numeric_limits<int32_t>::max()
                                     : static_cast<int32_t>(bytes);
}
