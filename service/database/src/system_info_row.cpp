// SystemInfo: loading the row with its defaults, and the update information.
#include "database_frame.h"

namespace Velnor::Database {

namespace {

// Defaults of a record loaded from an empty or partly NULL row.
ServiceSystemInfoRequest DefaultSystemInfo() {
    ServiceSystemInfoRequest record{};
    record.BlackListVersion = 1;
    record.IsAutoUpdateEnable = true;
    record.UpdatePeriod = 1;
    record.MaxFileSizeToBeScanned = 0;
    record.IsScanAllRemovableDrivesEnabled = false;
    record.IsRealTimeScanActiveAtStart = true;
    return record;
}

// Reads each of the six scan options that is not NULL into its field; returns true when
// one of them was NULL.
bool ReadScanOptions(const Kestrin::Data::Sqlite::DataRow& row, ServiceSystemInfoRequest& r) {
    bool incomplete = false;
    auto take = [&](std::u16string_view column, auto read) {
        Sql::DataValue value = row[column];
        if (value.IsNull()) {
            incomplete = true;
        } else {
            read(value);
        }
    };
    take(u"IsAutoUpdateEnable",
         [&](const Sql::DataValue& v) { r.IsAutoUpdateEnable = v.GetBoolean(); });
    take(u"UpdatePeriod", [&](const Sql::DataValue& v) { r.UpdatePeriod = v.GetInt32(); });
    take(u"IsRealTimeScanActiveAtStart",
         [&](const Sql::DataValue& v) { r.IsRealTimeScanActiveAtStart = v.GetBoolean(); });
    take(u"MaxFileSizeToBeScanned",
         [&](const Sql::DataValue& v) { r.MaxFileSizeToBeScanned = v.GetInt64(); });
    take(u"FileTypesToBeScanned",
         [&](const Sql::DataValue& v) { r.FileTypesToBeScanned = v.GetString(); });
    take(u"IsScanAllRemovableDrivesEnabled",
         [&](const Sql::DataValue& v) { r.IsScanAllRemovableDrivesEnabled = v.GetBoolean(); });
    return incomplete;
}

}  // namespace

ServiceSystemInfoRequest ServiceDatabase::LoadSystemInfo() {
    return Writing([](const Connection& c) {
        ServiceSystemInfoRequest record = DefaultSystemInfo();
        bool any = false;
        for (const auto& row : Sql::Command(c, u"SELECT * FROM SystemInfo").ExecuteReader()) {
            any = true;
            record.BlackListVersion = row[u"BlackListVersion"].GetInt32();
            if (ReadScanOptions(row, record)) record.IncompleteOptions = true;
        }
        if (any) return record;
        std::int64_t now = detail::Now();
        Sql::Command(
            c,
            u"INSERT INTO SystemInfo (UpdateDate, DatabaseDate, ProgramDate, BlackListVersion, "
            u"IsAutoUpdateEnable, UpdatePeriod, MaxFileSizeToBeScanned, FileTypesToBeScanned, "
            u"IsScanAllRemovableDrivesEnabled, IsRealTimeScanActiveAtStart, IsArchiveScanEnabled, "
            u"IsSuspiciousScanEnabled) VALUES(@date, @databaseDate, @programDate, "
            u"@blackListVersion, "
            u"@isAutoUpdateEnable, @updatePeriod, @maxFileSizeToBeScanned, @fileTypesToBeScanned, "
            u"@isScanAllRemovableDrivesEnabled, @isRealTimeScanActiveAtStart, "
            u"@isArchiveScanEnabled, "
            u"@isSuspiciousScanEnabled)")
            .AddParameterInt64(u"@date", now)
            .AddParameterInt64(u"@databaseDate", now)
            .AddParameterInt64(u"@programDate", now)
            .AddParameterInt32(u"@blackListVersion", 1)
            .AddParameterBool(u"@isAutoUpdateEnable", true)
            .AddParameterInt32(u"@updatePeriod", 1)
            .AddParameterInt32(u"@maxFileSizeToBeScanned", 0)
            .AddParameterText(u"@fileTypesToBeScanned", u"")
            .AddParameterBool(u"@isScanAllRemovableDrivesEnabled", false)
            .AddParameterBool(u"@isRealTimeScanActiveAtStart", true)
            .AddParameterBool(u"@isArchiveScanEnabled", false)
            .AddParameterBool(u"@isSuspiciousScanEnabled", true)
            .ExecuteNonQuery();
        return record;
    });
}

ServiceSystemInfoRequest ServiceDatabase::LoadScanOptions() {
    return Writing([](const Connection& c) {
        ServiceSystemInfoRequest record = DefaultSystemInfo();
        bool suspiciousScan = true;
        bool any = false;
        for (const auto& row : Sql::Command(c, u"SELECT * FROM SystemInfo").ExecuteReader()) {
            any = true;
            ReadScanOptions(row, record);
            if (Sql::DataValue v = row[u"IsSuspiciousScanEnabled"]; !v.IsNull())
                suspiciousScan = v.GetBoolean();
        }
        if (!any) return record;
        Sql::Command(c,
                     u"UPDATE SystemInfo SET IsAutoUpdateEnable=@isAutoUpdateEnable, "
                     u"UpdatePeriod=@updatePeriod, "
                     u"IsRealTimeScanActiveAtStart=@isRealTimeScanActiveAtStart, "
                     u"MaxFileSizeToBeScanned=@maxFileSizeToBeScanned, "
                     u"FileTypesToBeScanned=@fileTypesToBeScanned, "
                     u"IsScanAllRemovableDrivesEnabled=@isScanAllRemovableDrivesEnabled, "
                     u"IsSuspiciousScanEnabled=@isSuspiciousScanEnabled")
            .AddParameterBool(u"@isAutoUpdateEnable", record.IsAutoUpdateEnable)
            .AddParameterInt32(u"@updatePeriod", record.UpdatePeriod)
            .AddParameterBool(u"@isRealTimeScanActiveAtStart", record.IsRealTimeScanActiveAtStart)
            .AddParameterInt64(u"@maxFileSizeToBeScanned", record.MaxFileSizeToBeScanned)
            .AddParameterText(u"@fileTypesToBeScanned", record.FileTypesToBeScanned)
            .AddParameterBool(u"@isScanAllRemovableDrivesEnabled",
                              record.IsScanAllRemovableDrivesEnabled)
            .AddParameterBool(u"@isSuspiciousScanEnabled", suspiciousScan)
            .ExecuteNonQuery();
        return record;
    });
}

void ServiceDatabase::SetUpdateInfo(ServiceSystemInfoRequest record) {
    Writing([&](const Connection& c) {
        bool database = record.DatabaseDate != 0;
        bool program = record.ProgramDate != 0;
        const char16_t* sql =
            database && program
                ? u"UPDATE SystemInfo SET UpdateDate=@date,BlackListVersion=@blackListVersion,"
                  u"DatabaseDate=@databaseDate, ProgramDate=@programDate"
            : database
                ? u"UPDATE SystemInfo SET UpdateDate=@date, BlackListVersion=@blackListVersion,"
                  u"DatabaseDate=@databaseDate"
            : program
                ? u"UPDATE SystemInfo SET UpdateDate=@date, BlackListVersion=@blackListVersion,"
                  u"ProgramDate=@programDate"
                : u"UPDATE SystemInfo SET UpdateDate=@date,BlackListVersion=@blackListVersion";
        Sql::Command command(c, sql);
        command.AddParameterInt64(u"@date", detail::Now())
            .AddParameterInt32(u"@blackListVersion", record.BlackListVersion);
        if (database) command.AddParameterInt64(u"@databaseDate", record.DatabaseDate);
        if (program) command.AddParameterInt64(u"@programDate", record.ProgramDate);
        command.ExecuteNonQuery();
    });
}

}  // namespace Velnor::Database
