// The service's loosely typed settings: GlobalSettings rows (key, text value) read at
// start-up into typed fields, the value forms, the defaults, and the cloud-scan limits
// derived from three of the keys.
//
// Value forms: an integer is decimal text read like wcstol (leading blanks, a sign, digits
// up to the first other character: "12abc" reads 12); text without leading digits or
// outside the int32 range is rejected and leaves the field as it was. A boolean is true
// only for the exact text "true". Keys compare exactly.
//
// Pure functions over values; safe from any thread on separate objects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velnor/database/service_database.h"

// Built-in values that are settings in their own right; the defaults keep the values the
// product has always had.
inline constexpr std::u16string_view kDefaultSettingsPassword = u"9276";
inline constexpr std::u16string_view kDefaultUninstallMarker = u"RemoveViaSetupTools";
inline constexpr std::u16string_view kUninstallMarkerKey = u"uninstallMarker";

struct GlobalSettingsValues {
    int32_t updateChannel = 3;
    int32_t removableMediaScanType = 4;
    int32_t cScanType = 1;
    int32_t dialogApparanceCount = 30;
    int32_t rSyncIntrvl = 20;
    int32_t rRCIntrvl = 5;
    bool removableDeviceProtection = false;
    bool realTimeScanLogActive = false;
    std::u16string installLocation;
    std::u16string updateServers;
    int32_t cloudHashLimitMb = 0;
    int32_t cloudFileLimitMb = 0;
    int32_t cloudFileLimitBytes = 0;
};

// The integer form; false (value untouched) for a rejected text.
bool ParseSettingInteger(std::u16string_view text, int32_t& value);
inline bool ParseSettingBool(std::u16string_view text) { return text == u"true"; }

// Applies the rows in table order (a later row of a key wins). The password keys are not
// fields here: the service keeps only their digests (velnor/database/settings_password.h).
void ApplyGlobalSettings(const std::vector<GlobalSetting>& rows, GlobalSettingsValues& values);

// Recomputes the three cloud limits from cScanType and the rows "cHM" and "cFM": 10 and
// 5 MB (15 and 10 when cScanType is 2), replaced by a row's value when it is above 0.
void LoadCloudScanLimits(const std::vector<GlobalSetting>& rows, GlobalSettingsValues& values);
