#include "components/settings_store.h"

#include <exception>
#include <string_view>
#include <utility>

#include "kestrin/format.h"
#include "kestrin/string_util.h"
#include "platform/text.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"
#include "velnor/database/settings_password.h"
#include "velnor/host/global_settings.h"

void SettingsStore::StoreInstallation(int32_t updateChannel) {
    database_.SetGlobalSetting(u"updateChannel", Kestrin::FormatInt(updateChannel));
    using Secret = std::pair<std::u16string_view, std::u16string_view>;
    for (const auto& [key, value] : {Secret{u"pass", kDefaultSettingsPassword},
                                     Secret{kUninstallMarkerKey, kDefaultUninstallMarker}}) {
        bool present = false;
        for (const GlobalSetting& row : database_.GetGlobalSettings()) {
            present = present || (row.Key == key && !row.Value.empty());
        }
        if (!present) SettingsPassword::Store(database_, std::u16string(key), value);
    }
}

void SettingsStore::SetInstallLocation(const std::u16string& location) {
    database_.SetGlobalSetting(u"installLocation", location);
}

bool SettingsStore::IsUninstallMarker(const std::u16string& word) const {
    std::u16string stored;
    try {
        for (const GlobalSetting& row : database_.GetGlobalSettings()) {
            if (row.Key == kUninstallMarkerKey) stored = row.Value;
        }
    } catch (const std::exception&) {
        // No database (a damaged or half-removed installation): the built-in word holds.
    }
    if (stored.empty()) return word == kDefaultUninstallMarker;
    return SettingsPassword::Verify(word, stored);
}

bool SettingsStore::IsSilentInstall() const {
    for (const GlobalSetting& row : database_.GetGlobalSettings()) {
        if (row.Key == u"isSilentInstall") return ParseSettingBool(row.Value);
    }
    return false;
}

void SettingsStore::SetSilentInstall(bool silent) {
    database_.SetGlobalSetting(u"isSilentInstall", silent ? u"true" : u"false");
}

void SettingsStore::SetRealTimeScanLogActive(bool active) {
    database_.SetGlobalSetting(u"realTimeScanLogActive", active ? u"true" : u"false");
}

void SettingsStore::SetRemoteHosts(std::u16string host, const std::u16string& key) {
    Kestrin::StringUtil::TrimTrailingNulls(host);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    const std::string address = platform::ToUtf8(host);
    writer.StartObject();
    writer.Key("remoteHostAddresses");
    writer.StartArray();
    writer.StartObject();
    writer.Key("address");
    writer.String(address.data(), static_cast<rapidjson::SizeType>(address.size()));
    writer.EndObject();
    writer.EndArray();
    writer.EndObject();
    database_.SaveRemoteHost(std::string(buffer.GetString(), buffer.GetSize()), key);
}
