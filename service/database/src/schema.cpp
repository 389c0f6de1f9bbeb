#include "schema.h"

#include <optional>
#include <string>
#include <vector>

#include "database_frame.h"
#include "kestrin/string_util.h"
#include "velnor/database/service_database.h"
#include "velnor/database/settings_catalogue.h"
#include "velnor/database/settings_password.h"

namespace Velnor::Database {

namespace schema {
namespace {

namespace Sql = Kestrin::Data::Sqlite;

constexpr std::u16string_view kMainTables[] = {
    u"CREATE TABLE IF NOT EXISTS Quarantine (Id TEXT NOT NULL, Name TEXT NOT NULL, Reason TEXT, "
    u"Date INTEGER NOT NULL, Size INTEGER NOT NULL, IsSigned INTEGER)",
    u"CREATE TABLE IF NOT EXISTS Analysis (Id TEXT NOT NULL, FileName TEXT, Email TEXT, Symptoms "
    u"TEXT, "
    u"Description TEXT, Source TEXT, SiteAddress TEXT, WebSiteType INTEGER, ApplicationName TEXT, "
    u"ApplicationGoal TEXT, Size INTEGER NOT NULL, Date INTEGER NOT NULL, AnalysisType INTEGER)",
    u"CREATE TABLE IF NOT EXISTS WhiteList (Id INTEGER PRIMARY KEY AUTOINCREMENT, Size INTEGER NOT "
    u"NULL, "
    u"Date INTEGER NOT NULL, WayOfAdding INTEGER NOT NULL, FileName TEXT)",
    u"CREATE TABLE IF NOT EXISTS DataShredder (Id TEXT PRIMARY KEY NOT NULL, PathName TEXT NOT "
    u"NULL, "
    u"Status TEXT NOT NULL)",
    u"CREATE TABLE IF NOT EXISTS RemovableDiskWhiteList (Id INTEGER PRIMARY KEY AUTOINCREMENT, "
    u"Date INTEGER NOT NULL, SerialNumber TEXT NOT NULL, VolumeGuidPath TEXT NOT NULL, DriveName "
    u"TEXT)",
    u"CREATE TABLE IF NOT EXISTS Account (Id INTEGER PRIMARY KEY AUTOINCREMENT, Password TEXT NOT "
    u"NULL)",
    u"CREATE TABLE IF NOT EXISTS TimerDuty (Id INTEGER PRIMARY KEY AUTOINCREMENT, ScanType "
    u"INTEGER, "
    u"TaskName TEXT, Work INTEGER, Location INTEGER, DateOfTask INTEGER, TimeOfTask INTEGER, "
    u"IsNotWorking INTEGER, TaskRepeatValue TEXT, Days TEXT, TaskTimeInterval TEXT, RepeatedCount "
    u"INTEGER, "
    u"TaskId TEXT, Type INTEGER)",
    u"CREATE TABLE IF NOT EXISTS TimerDutyCustomScan (Id TEXT PRIMARY KEY, FileName TEXT NOT NULL)",
    u"CREATE TABLE IF NOT EXISTS SystemInfo (UpdateDate INTEGER, DatabaseDate INTEGER, ProgramDate "
    u"INTEGER, "
    u"BlackListVersion INTEGER, IsAutoUpdateEnable INTEGER, UpdatePeriod INTEGER, "
    u"MaxFileSizeToBeScanned INTEGER, FileTypesToBeScanned TEXT, IsScanAllRemovableDrivesEnabled "
    u"INTEGER, "
    u"IsRealTimeScanActiveAtStart INTEGER, DeviceUniqueId TEXT)",
    u"CREATE TABLE IF NOT EXISTS ScanLogs (TaskId INTEGER, StartDate INTEGER, EndDate INTEGER, "
    u"ScannedObjectsCount INTEGER, InfectedObjectsCount INTEGER, IsCompleted INTEGER, TaskName "
    u"TEXT, "
    u"ScanType INTEGER)",
    u"CREATE TABLE IF NOT EXISTS ScanLogDetails (Id INTEGER PRIMARY KEY AUTOINCREMENT, FileName "
    u"TEXT, "
    u"MalwareName TEXT, QuarantineId TEXT, CreationTime INTEGER, Action INTEGER, TaskId INTEGER)",
    u"CREATE TABLE IF NOT EXISTS SuspiciousFiles (Id INTEGER PRIMARY KEY AUTOINCREMENT, FileName "
    u"TEXT, "
    u"MalwareName TEXT, FileHash TEXT)",
    u"CREATE TABLE IF NOT EXISTS Settings (Version INTEGER)",
};

// A step's statements in order. Steps 10 and 12 also do work of their own (below).
const std::vector<std::vector<std::u16string_view>>& Steps() {
    static const std::vector<std::vector<std::u16string_view>> steps = {
        /* 0 */ {u"ALTER TABLE Quarantine ADD COLUMN IsSentToRemote INTEGER default 0"},
        /* 1 */ {u"ALTER TABLE Quarantine ADD COLUMN MD5Hash TEXT"},
        /* 2 */
        {u"ALTER TABLE WhiteList ADD COLUMN MD5Hash TEXT",
         u"ALTER TABLE SystemInfo ADD COLUMN LastRemoteRequestTime INTEGER",
         u"ALTER TABLE SystemInfo ADD COLUMN LastRemoteWhitelistSyncTime INTEGER",
         u"ALTER TABLE SystemInfo ADD COLUMN SharedWhitelistLastModificationTime INTEGER",
         u"ALTER TABLE SystemInfo ADD COLUMN IsArchiveScanEnabled INTEGER",
         u"CREATE TABLE IF NOT EXISTS SharedWhitelist (Id TEXT NOT NULL, Fingerprint TEXT NOT "
         u"NULL, "
         u"Size INTEGER NOT NULL)"},
        /* 3 */ {u"ALTER TABLE Settings ADD COLUMN Product INTEGER"},
        /* 4 */
        {u"ALTER TABLE Analysis ADD COLUMN AnalysisStatus INTEGER",
         u"ALTER TABLE Analysis ADD COLUMN AnalysisUniqueId TEXT",
         u"ALTER TABLE SystemInfo ADD COLUMN IsSuspiciousScanEnabled INTEGER",
         u"ALTER TABLE SystemInfo ADD COLUMN SecretId TEXT",
         u"ALTER TABLE SystemInfo ADD COLUMN SuggestedAction INTEGER"},
        /* 5 */
        {u"ALTER TABLE SystemInfo ADD COLUMN AgentId TEXT",
         u"CREATE TABLE IF NOT EXISTS SharedBlacklist (Id TEXT PRIMARY KEY NOT NULL, Type INTEGER, "
         u"Value TEXT)",
         u"DROP TABLE IF EXISTS SharedWhitelist",
         u"CREATE TABLE IF NOT EXISTS SharedWhitelist (Id TEXT PRIMARY KEY NOT NULL, Type INTEGER, "
         u"Value TEXT)",
         u"ALTER TABLE Settings ADD COLUMN RemoteHostAddresses TEXT",
         u"ALTER TABLE Settings ADD COLUMN RemoteSecretKey TEXT"},
        /* 6 */
        {u"ALTER TABLE ScanLogDetails ADD COLUMN UniqueId TEXT",
         u"ALTER TABLE ScanLogDetails ADD COLUMN IsSentToRemote INTEGER",
         u"ALTER TABLE ScanLogDetails ADD COLUMN Fingerprint TEXT",
         u"ALTER TABLE ScanLogDetails ADD COLUMN Size INTEGER",
         u"ALTER TABLE ScanLogDetails ADD COLUMN ScanResultCode INTEGER",
         u"ALTER TABLE ScanLogDetails ADD COLUMN ScanResult INTEGER",
         u"ALTER TABLE ScanLogs ADD COLUMN Id TEXT",
         u"ALTER TABLE ScanLogs ADD COLUMN IsSentToRemote INTEGER",
         u"CREATE TABLE IF NOT EXISTS NetFilterLogs (Id TEXT PRIMARY KEY NOT NULL, Address TEXT, "
         u"CreationTime INTEGER, IsSentToRemote INTEGER, ScanResultCode INTEGER, UrlScanResultCode "
         u"INTEGER)"},
        /* 7 */
        {u"CREATE TABLE IF NOT EXISTS GlobalSettings (Id INTEGER PRIMARY KEY AUTOINCREMENT, Key "
         u"TEXT, "
         u"Value TEXT)"},
        /* 8 */ {u"ALTER TABLE NetFilterLogs ADD COLUMN DatabaseVersion INTEGER default 0"},
        /* 9 */
        {u"CREATE TABLE IF NOT EXISTS InstalledApplications (Id TEXT PRIMARY KEY NOT NULL, Name "
         u"TEXT, "
         u"Publisher TEXT, Version TEXT)"},
        /* 10: the settings password, below */ {},
        /* 11 */
        {u"ALTER TABLE WhiteList ADD COLUMN IsSentToRemote INTEGER default 0",
         u"ALTER TABLE WhiteList ADD COLUMN IsRemoved INTEGER default 0"},
        // 12: the first form keyed TimerDutyCustomScan by the task id, so a task kept only
        // its first path. The table gets a key of its own; every row is kept, in order.
        /* 12 */
        {u"CREATE TABLE TimerDutyCustomScanPaths (PathId INTEGER PRIMARY KEY AUTOINCREMENT, Id "
         u"TEXT, "
         u"FileName TEXT NOT NULL)",
         u"INSERT INTO TimerDutyCustomScanPaths (Id, FileName) SELECT Id, FileName FROM "
         u"TimerDutyCustomScan "
         u"ORDER BY rowid",
         u"DROP TABLE TimerDutyCustomScan",
         u"ALTER TABLE TimerDutyCustomScanPaths RENAME TO TimerDutyCustomScan"},
        // 13: every blocked address looks its rows up by address, once per block.
        /* 13 */
        {u"CREATE INDEX IF NOT EXISTS NetFilterLogsAddress ON NetFilterLogs (Address)"},
        // 14: who started a scan task and whose quarantined items are whose, so that an
        // ordinary user lists only its own; rows without an owner are the administrators'.
        /* 14 */
        {u"CREATE TABLE IF NOT EXISTS TaskOwners (TaskId INTEGER PRIMARY KEY NOT NULL, "
         u"Uid INTEGER NOT NULL)",
         u"CREATE TABLE IF NOT EXISTS QuarantineOwners (Id TEXT PRIMARY KEY NOT NULL, "
         u"Uid INTEGER NOT NULL, FileUid INTEGER NOT NULL)"},
        // 15: who stored each scheduled task, whose rights its scans run with. A task
        // stored before has no row: nobody knows who stored it, and it runs with nobody's
        // rights.
        /* 15 */
        {u"CREATE TABLE IF NOT EXISTS TimerDutyOwners (TaskId TEXT PRIMARY KEY NOT NULL, "
         u"Uid INTEGER NOT NULL, Gid INTEGER NOT NULL)"},
        // 16: what each exclusion excludes, 0 whatever its path holds, 1 its path holding its
        // content only (a restore's). Restores and an administrator's file rows were both
        // stored with an MD5 and nothing tells them apart: a row with one is taken for a
        // restore's, the narrower reading, so that no row excludes more than it did for the
        // one who made it. A file row without a content keeps no size for one (the size its
        // client sent), as rows added from now on.
        /* 16 */
        {u"ALTER TABLE WhiteList ADD COLUMN Kind INTEGER default 0",
         u"UPDATE WhiteList SET Kind=1 WHERE MD5Hash IS NOT NULL AND MD5Hash <> ''",
         u"UPDATE WhiteList SET Size=0 WHERE Kind=0 AND FileName NOT LIKE '%/' AND "
         u"FileName NOT LIKE '%\\'"},
        // 17: whose each detail row is, so that each user's are kept within that user's
        // bound and never push out another's: the task's owner, or the detected file's for a
        // real-time detection. Rows so far are their task's owner's, else root's. The index
        // finds a user's real-time rows, newest first, and a task's rows.
        /* 17 */
        {u"ALTER TABLE ScanLogDetails ADD COLUMN Owner INTEGER default 0",
         u"UPDATE ScanLogDetails SET Owner=IFNULL((SELECT Uid FROM TaskOwners t WHERE "
         u"t.TaskId=ScanLogDetails.TaskId), 0)",
         u"CREATE INDEX IF NOT EXISTS ScanLogDetailsTaskOwner ON ScanLogDetails (TaskId, Owner)"},
        // 18: how each scan ended (ScanEndState): a scan a stop cut short is told from one
        // that ran to its end. Logs kept so far read as ended: nothing tells which of them a
        // stop cut short.
        /* 18 */ {u"ALTER TABLE ScanLogs ADD COLUMN EndState INTEGER default 0"},
        // 19: a real-time row is counted against the user whose open or write found it (its
        // Owner), and it keeps the detected file's owner too, who may see it. The real-time
        // rows so far were counted against the file's owner: theirs is their Owner. A scan's
        // row has none (its task's owner sees it).
        /* 19 */
        {u"ALTER TABLE ScanLogDetails ADD COLUMN FileUid INTEGER",
         u"UPDATE ScanLogDetails SET FileUid=Owner WHERE TaskId IN (SELECT TaskId FROM ScanLogs "
         u"WHERE ScanType=2)"},
        // 20: the last moment a running scan was known to run, kept while it runs, so that
        // a scan the service's death cut short ends then, not when the service is back.
        /* 20 */ {u"ALTER TABLE ScanLogs ADD COLUMN LastRunningDate INTEGER default 0"},
    };
    return steps;
}

constexpr std::int32_t kFirstStepWithProduct = 3;

// "ALTER TABLE <table> ADD COLUMN <column> ...": the table and column, else nothing.
std::optional<std::pair<std::u16string, std::u16string>> AddedColumn(std::u16string_view sql) {
    constexpr std::u16string_view kAlter = u"ALTER TABLE ";
    constexpr std::u16string_view kAdd = u" ADD COLUMN ";
    if (!sql.starts_with(kAlter)) return std::nullopt;
    std::size_t add = sql.find(kAdd);
    if (add == std::u16string_view::npos) return std::nullopt;
    std::u16string_view table = sql.substr(kAlter.size(), add - kAlter.size());
    std::u16string_view rest = sql.substr(add + kAdd.size());
    return std::pair{std::u16string(table), std::u16string(rest.substr(0, rest.find(u' ')))};
}

bool HasColumn(const Sql::Connection& connection, const std::u16string& table,
               const std::u16string& column) {
    return Sql::Command(connection,
                        u"SELECT COUNT(*) FROM pragma_table_info(@table) WHERE name=@column")
               .AddParameterText(u"@table", table)
               .AddParameterText(u"@column", column)
               .ExecuteScalarInt32() > 0;
}

// An earlier release ran a step's statements without a transaction, so a database it
// left in the middle of a step already has some of the step's columns: those are not
// added twice, and the step completes.
void RunStatement(const Sql::Connection& connection, std::u16string_view sql) {
    if (auto added = AddedColumn(sql); added && HasColumn(connection, added->first, added->second))
        return;
    connection.ExecuteNonQuery(sql);
}

// Step 10: a settings password kept in clear under "pass" is replaced by its digest.
// Returns the digest stored, if any.
std::optional<std::u16string> DigestClearSettingsPassword(const Sql::Connection& connection) {
    const std::u16string key(Declaration(SecretKey::settingsPassword).key);
    for (const GlobalSetting& setting : ServiceDatabase::ReadGlobalSettings(connection)) {
        if (setting.Key != key) continue;
        std::u16string value = setting.Value;
        Kestrin::StringUtil::TrimTrailingNulls(value);
        if (setting.Value.empty() || SettingsPassword::IsHash(value)) return std::nullopt;
        std::u16string stored = SettingsPassword::Hash(value);
        ServiceDatabase::SaveGlobalSetting(connection, key, stored);
        return stored;
    }
    return std::nullopt;
}

}  // namespace

void CreateMainTables(const Sql::Connection& connection) {
    for (std::u16string_view sql : kMainTables) connection.ExecuteNonQuery(sql);
}

void CreateBlacklistTables(const Sql::Connection& connection) {
    connection.ExecuteNonQuery(
        u"CREATE TABLE IF NOT EXISTS Domains (Id INTEGER PRIMARY KEY AUTOINCREMENT, Url TEXT NOT "
        u"NULL, "
        u"Date INTEGER NOT NULL)");
}

void CreateCacheTables(const Sql::Connection& connection) {
    connection.ExecuteNonQuery(
        u"CREATE TABLE IF NOT EXISTS CachedFiles (Id TEXT PRIMARY KEY NOT NULL, FileName TEXT NOT "
        u"NULL, "
        u"Hash INTEGER NOT NULL, ScanResult INTEGER, AccessCount INTEGER NOT NULL)");
}

void UpgradeTo(const Sql::Connection& connection, const SettingsPasswordSink& onSettingsPassword,
               std::int32_t targetVersion) {
    static_assert(kSchemaVersion == 21);
    for (;;) {
        std::optional<std::u16string> password;
        {
            detail::Transaction transaction(connection);
            std::int32_t version = connection.ExecuteScalarInt32(u"SELECT Version FROM Settings");
            if (version < 0 || version >= targetVersion || version >= kSchemaVersion) return;
            for (std::u16string_view sql : Steps()[static_cast<std::size_t>(version)]) {
                RunStatement(connection, sql);
            }
            if (version == 10) password = DigestClearSettingsPassword(connection);
            ServiceDatabase::SaveVersion(connection, version + 1);
            if (version >= kFirstStepWithProduct) ServiceDatabase::SaveProduct(connection);
            transaction.Commit();
        }
        // Told only once the digest is committed.
        if (password && onSettingsPassword) onSettingsPassword(*password);
    }
}

}  // namespace schema

void UpgradeDatabase(const Kestrin::Data::Sqlite::Connection& connection,
                     const SettingsPasswordSink& onSettingsPassword) {
    schema::UpgradeTo(connection, onSettingsPassword, kSchemaVersion);
}

}  // namespace Velnor::Database
