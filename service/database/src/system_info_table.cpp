// SystemInfo: the one row of system information and scan options.
#include "database_frame.h"

namespace Velnor::Database {

namespace {

// One column of every SystemInfo row.
template <typename Value>
void SetSystemInfoValue(const ServiceDatabase::Connection& connection, const char16_t* sql,
                        const char16_t* parameter, const Value& value) {
    Sql::Command command(connection, sql);
    if constexpr (std::is_same_v<Value, bool>) {
        command.AddParameterBool(parameter, value);
    } else if constexpr (std::is_same_v<Value, std::int32_t>) {
        command.AddParameterInt32(parameter, value);
    } else if constexpr (std::is_same_v<Value, std::int64_t>) {
        command.AddParameterInt64(parameter, value);
    } else {
        command.AddParameterText(parameter, value);
    }
    command.ExecuteNonQuery();
}

}  // namespace

std::int32_t ServiceDatabase::GetSuggestedAction() {
    return Reading([](const Connection& c) {
        return c.ExecuteScalarInt32(u"SELECT SuggestedAction FROM SystemInfo");
    });
}

std::u16string ServiceDatabase::GetAgentId() {
    return Reading([](const Connection& c) {
        return c.ExecuteScalarString(u"SELECT AgentId FROM SystemInfo");
    });
}

bool ServiceDatabase::GetSuspiciousScanEnabled() {
    return Reading([](const Connection& c) {
        return c.ExecuteScalarBool(u"SELECT IsSuspiciousScanEnabled FROM SystemInfo");
    });
}

bool ServiceDatabase::GetArchiveScanEnabled() {
    return Reading([](const Connection& c) {
        return c.ExecuteScalarBool(u"SELECT IsArchiveScanEnabled FROM SystemInfo");
    });
}

bool ServiceDatabase::GetRealTimeScanActiveAtStart() {
    return Reading([](const Connection& c) {
        return c.ExecuteScalarBool(u"SELECT IsRealTimeScanActiveAtStart FROM SystemInfo");
    });
}

std::u16string ServiceDatabase::GetDeviceUniqueId() {
    return Reading([](const Connection& c) {
        return c.ExecuteScalarString(u"SELECT DeviceUniqueId FROM SystemInfo");
    });
}

std::int64_t ServiceDatabase::GetDatabaseDate() {
    return ReadingRemembered(databaseDate_, [](const Connection& c) {
        return c.ExecuteScalarInt64(u"SELECT DatabaseDate FROM SystemInfo");
    });
}

void ServiceDatabase::SetSuggestedAction(std::int32_t action) {
    Writing([&](const Connection& c) {
        SetSystemInfoValue(c, u"UPDATE SystemInfo SET SuggestedAction=@suggestedAction",
                           u"@suggestedAction", action);
    });
}

void ServiceDatabase::SetSuspiciousScanEnabled(bool enabled) {
    Writing([&](const Connection& c) {
        SetSystemInfoValue(c, u"UPDATE SystemInfo SET IsSuspiciousScanEnabled=@isEnable",
                           u"@isEnable", enabled);
    });
}

void ServiceDatabase::SetArchiveScanEnabled(bool enabled) {
    Writing([&](const Connection& c) {
        SetSystemInfoValue(c, u"UPDATE SystemInfo SET IsArchiveScanEnabled=@isEnable", u"@isEnable",
                           enabled);
    });
}

void ServiceDatabase::SetRealTimeScanActiveAtStart(bool active) {
    Writing([&](const Connection& c) {
        SetSystemInfoValue(
            c, u"UPDATE SystemInfo SET IsRealTimeScanActiveAtStart=@isRealTimeScanActiveAtStart",
            u"@isRealTimeScanActiveAtStart", active);
    });
}

void ServiceDatabase::SetScanAllRemovableDrivesEnabled(bool enabled) {
    Writing([&](const Connection& c) {
        SetSystemInfoValue(c,
                           u"UPDATE SystemInfo SET "
                           u"IsScanAllRemovableDrivesEnabled=@isScanAllRemovableDrivesEnabled",
                           u"@isScanAllRemovableDrivesEnabled", enabled);
    });
}

void ServiceDatabase::SetDeviceUniqueId(const std::u16string& id) {
    Writing([&](const Connection& c) {
        SetSystemInfoValue(c, u"UPDATE SystemInfo SET DeviceUniqueId=@deviceUniqueId",
                           u"@deviceUniqueId", id);
    });
}

void ServiceDatabase::SetFileTypesToBeScanned(const std::u16string& types) {
    Writing([&](const Connection& c) {
        SetSystemInfoValue(c, u"UPDATE SystemInfo SET FileTypesToBeScanned=@fileTypesToBeScanned",
                           u"@fileTypesToBeScanned", types);
    });
}

void ServiceDatabase::SetMaxFileSizeToBeScanned(std::int64_t size) {
    Writing([&](const Connection& c) {
        SetSystemInfoValue(c,
                           u"UPDATE SystemInfo SET MaxFileSizeToBeScanned=@maxFileSizeToBeScanned",
                           u"@maxFileSizeToBeScanned", size);
    });
}

void ServiceDatabase::SetAutoUpdate(bool enabled, std::int32_t period) {
    Writing([&](const Connection& c) {
        Sql::Command(c,
                     u"UPDATE SystemInfo SET IsAutoUpdateEnable=@isAutoUpdateEnable, "
                     u"UpdatePeriod=@updatePeriod")
            .AddParameterBool(u"@isAutoUpdateEnable", enabled)
            .AddParameterInt32(u"@updatePeriod", period)
            .ExecuteNonQuery();
    });
}

void ServiceDatabase::SaveScanSettings(std::int64_t updatePeriod, std::int64_t maxFileSize,
                                       bool autoUpdate, bool realTimeAtStart,
                                       std::u16string fileTypes) {
    Writing([&](const Connection& c) {
        Sql::Command(c,
                     u"UPDATE SystemInfo SET UpdatePeriod=@updatePeriod, "
                     u"MaxFileSizeToBeScanned=@maxFileSizeToBeScanned, "
                     u"IsAutoUpdateEnable=@isAutoUpdateEnable, "
                     u"IsScanAllRemovableDrivesEnabled=@isScanAllRemovableDrivesEnabled, "
                     u"IsRealTimeScanActiveAtStart=@isRealTimeScanActiveAtStart, "
                     u"FileTypesToBeScanned=@fileTypesToBeScanned")
            .AddParameterInt64(u"@updatePeriod", updatePeriod)
            .AddParameterInt64(u"@maxFileSizeToBeScanned", maxFileSize)
            .AddParameterBool(u"@isAutoUpdateEnable", autoUpdate)
            .AddParameterBool(u"@isScanAllRemovableDrivesEnabled", false)
            .AddParameterBool(u"@isRealTimeScanActiveAtStart", realTimeAtStart)
            .AddParameterText(u"@fileTypesToBeScanned", fileTypes)
            .ExecuteNonQuery();
    });
}

}  // namespace Velnor::Database
