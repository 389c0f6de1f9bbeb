// The service's settings catalogue: every GlobalSettings key, declared once, with its type,
// its default, its bounds and how a change reaches the code that uses it. Everything else
// (the typed snapshot, reading rows into it, comparing two snapshots) is made from the
// table.
//
// Keys are the stored texts and compare exactly; their spelling is kept as stored files
// have it ("dialogApparanceCount", "revableDeviceProtectionState").
//
// Value forms, one parser per type:
//   Integer    decimal text read like wcstol (leading blanks, a sign, digits up to the first
//              other character: "12abc" reads 12); text without leading digits, outside the
//              int32 range or outside the key's bounds is rejected.
//   Flag       true only for the exact text "true"; any other text is false.
//   Text       the text without trailing NULs; an empty text is the default.
//   Megabytes  whole text of decimal digits (a count of MiB) within the key's bounds.
// A rejected value leaves the setting as it was (the default, or an earlier row of the key).
//
// Reach, how a change gets to its users:
//   EachUse   the user takes the current snapshot whenever it needs the value.
//   Told      the user subscribes (SettingsStore::Subscribe) and is told of each change.
//   AtStart   read once as the service starts; a change takes effect at the next start.
//
// The secrets (the settings and reset passwords, the uninstall marker word) are declared
// apart: they are stored as salted digests (velnor/database/settings_password.h), checked
// where they are used and never held in the snapshot.
//
// Pure declarations and functions over values; safe from any thread on separate objects.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velnor/database/service_database.h"

namespace Velnor::Database {

enum class SettingType { Integer, Flag, Text, Megabytes };
enum class SettingReach { EachUse, Told, AtStart };

inline constexpr int64_t kAnyInt32Low = std::numeric_limits<int32_t>::min();
inline constexpr int64_t kAnyInt32High = std::numeric_limits<int32_t>::max();
// A budget in MiB is kept in bytes in 64 bits; 2^43 MiB would not fit.
inline constexpr int64_t kMegabytesHigh = (int64_t{1} << 43) - 1;

// X(field, stored key, type, default, lowest, highest, reach)
#define VELNOR_SERVICE_SETTINGS(X)                                                             \
    /* The update client: channel, servers, trust anchors, package checks. */                  \
    X(updateChannel, "updateChannel", Integer, 3, kAnyInt32Low, kAnyInt32High, EachUse)       \
    X(updateServers, "updateServers", Text, u"", 0, 0, EachUse)                               \
    X(updateCaFile, "updateCaFile", Text, u"", 0, 0, EachUse)                                 \
    X(publisherKeyFile, "publisherKeyFile", Text, u"", 0, 0, EachUse)                         \
    X(sevenZipLibrary, "sevenZipLibrary", Text, u"", 0, 0, EachUse)                           \
    X(archivePassword, "archivePassword", Text, u"", 0, 0, EachUse)                           \
    /* The cloud: its server, what is checked and the size limits (0: the scan type's). */    \
    X(cloudServer, "cloudServer", Text, u"", 0, 0, Told)                                      \
    X(cScanType, "cScanType", Integer, 1, kAnyInt32Low, kAnyInt32High, EachUse)               \
    X(cHM, "cHM", Integer, 0, 1, kAnyInt32High, EachUse)                                      \
    X(cFM, "cFM", Integer, 0, 1, kAnyInt32High, EachUse)                                      \
    /* Who administers the service: the rights of connected clients are made again. */        \
    X(adminGroup, "adminGroup", Text, u"velnor", 0, 0, Told)                                  \
    /* The quarantine's budget, read at each packing. */                                      \
    X(quarantineSizeLimitMb, "quarantineSizeLimitMb", Megabytes, 2048, 1, kMegabytesHigh,     \
      EachUse)                                                                                 \
    X(quarantineUserShareMb, "quarantineUserShareMb", Megabytes, 512, 1, kMegabytesHigh,      \
      EachUse)                                                                                 \
    /* What the clients are told in the system information. */                                \
    X(dialogApparanceCount, "dialogApparanceCount", Integer, 30, kAnyInt32Low, kAnyInt32High, \
      EachUse)                                                                                 \
    X(removableDeviceProtection, "revableDeviceProtectionState", Flag, false, 0, 0, EachUse) \
    /* Removable drives: the scan choice the option requests start from. */                  \
    X(removableMediaScanType, "removableMediaScanType", Integer, 4, kAnyInt32Low,             \
      kAnyInt32High, AtStart)                                                                  \
    /* What is kept of the logs: each user's newest scan logs (with their detections) and    \
       newest real-time detections, and the block log's newest rows. */                        \
    X(scanLogsPerUser, "scanLogsPerUser", Integer, 1000, 1, 1000000, EachUse)                 \
    X(blockLogRows, "blockLogRows", Integer, 10000, 1, 10000000, EachUse)                     \
    /* The timing logs of real-time protection. */                                            \
    X(realTimeScanLogActive, "realTimeScanLogActive", Flag, false, 0, 0, EachUse)             \
    /* The installation. */                                                                    \
    X(isSilentInstall, "isSilentInstall", Flag, false, 0, 0, EachUse)                         \
    X(installLocation, "installLocation", Text, u"", 0, 0, AtStart)                           \
    X(rSyncIntrvl, "rSyncIntrvl", Integer, 20, kAnyInt32Low, kAnyInt32High, AtStart)          \
    X(rRCIntrvl, "rRCIntrvl", Integer, 5, kAnyInt32Low, kAnyInt32High, AtStart)

// X(name, stored key, built-in word (stored as its digest at installation; empty: none))
#define VELNOR_SECRET_SETTINGS(X)                                                              \
    X(settingsPassword, "pass", u"9276")                                                       \
    X(resetPassword, "restPass", u"")                                                          \
    X(uninstallMarker, "uninstallMarker", u"RemoveViaSetupTools")

template <SettingType>
struct SettingValue;
template <>
struct SettingValue<SettingType::Integer> {
    using Type = int32_t;
};
template <>
struct SettingValue<SettingType::Flag> {
    using Type = bool;
};
template <>
struct SettingValue<SettingType::Text> {
    using Type = std::u16string;
};
template <>
struct SettingValue<SettingType::Megabytes> {
    using Type = uint64_t;
};

// One value of every setting: an immutable snapshot once published.
struct ServiceSettings {
#define VELNOR_SETTING_FIELD(field, key, type, value, low, high, reach) \
    SettingValue<SettingType::type>::Type field = value;
    VELNOR_SERVICE_SETTINGS(VELNOR_SETTING_FIELD)
#undef VELNOR_SETTING_FIELD

    bool operator==(const ServiceSettings&) const = default;
};

enum class SettingKey {
#define VELNOR_SETTING_KEY(field, ...) field,
    VELNOR_SERVICE_SETTINGS(VELNOR_SETTING_KEY)
#undef VELNOR_SETTING_KEY
};

enum class SecretKey {
#define VELNOR_SECRET_KEY(name, ...) name,
    VELNOR_SECRET_SETTINGS(VELNOR_SECRET_KEY)
#undef VELNOR_SECRET_KEY
};

struct SettingDeclaration {
    SettingKey id;
    std::u16string_view key;
    SettingType type;
    int64_t low, high;
    SettingReach reach;
};

inline constexpr SettingDeclaration kSettingDeclarations[] = {
#define VELNOR_SETTING_DECLARATION(field, key, type, value, low, high, reach) \
    {SettingKey::field, u"" key, SettingType::type, low, high, SettingReach::reach},
    VELNOR_SERVICE_SETTINGS(VELNOR_SETTING_DECLARATION)
#undef VELNOR_SETTING_DECLARATION
};

struct SecretDeclaration {
    SecretKey id;
    std::u16string_view key;
    std::u16string_view builtIn;
};

inline constexpr SecretDeclaration kSecretDeclarations[] = {
#define VELNOR_SECRET_DECLARATION(name, key, builtIn) {SecretKey::name, u"" key, builtIn},
    VELNOR_SECRET_SETTINGS(VELNOR_SECRET_DECLARATION)
#undef VELNOR_SECRET_DECLARATION
};

constexpr const SettingDeclaration& Declaration(SettingKey id) {
    return kSettingDeclarations[static_cast<size_t>(id)];
}
constexpr const SecretDeclaration& Declaration(SecretKey id) {
    return kSecretDeclarations[static_cast<size_t>(id)];
}

// The setting a stored key names; none for a key the catalogue does not declare.
std::optional<SettingKey> FindSetting(std::u16string_view key);

// The value parsers; false (value untouched) for a rejected text.
bool ParseSettingInteger(std::u16string_view text, int32_t& value);
inline bool ParseSettingFlag(std::u16string_view text) { return text == u"true"; }
bool ParseSettingMegabytes(std::u16string_view text, uint64_t& value);

// The stored text of a value, as the parsers read it back.
std::u16string SettingText(int32_t value);
inline std::u16string SettingText(bool value) { return value ? u"true" : u"false"; }

// Applies one stored value to the setting it names over what `settings` holds (a later row
// of a key wins; a rejected value keeps what was there). False for an undeclared key.
bool ApplySetting(ServiceSettings& settings, std::u16string_view key, std::u16string_view value);
// The setting as the stored value alone makes it (the default where rejected or empty).
void ResetAndApplySetting(ServiceSettings& settings, SettingKey id, std::u16string_view value);

// The snapshot the rows make, in table order over the defaults.
ServiceSettings ReadSettings(const std::vector<GlobalSetting>& rows);

// The settings whose values differ between two snapshots, in catalogue order.
std::vector<SettingKey> ChangedSettings(const ServiceSettings& before, const ServiceSettings& after);

// The cloud limits the settings make: 10 and 5 MB (15 and 10 when cScanType is 2), replaced
// by "cHM" and "cFM" when they are set (above 0).
struct CloudScanLimits {
    int32_t hashMb = 0;
    int32_t fileMb = 0;
    // Kept in 32 bits for its readers; a limit that would not fit is capped rather than
    // wrapped into a negative size.
    int32_t fileBytes = 0;
};
CloudScanLimits CloudLimitsOf(const ServiceSettings& settings);

}  // namespace Velnor::Database
