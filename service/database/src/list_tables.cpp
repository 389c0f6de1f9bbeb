// Quarantine, WhiteList, RemovableDiskWhiteList and NetFilterLogs: the user-managed lists
// and the web-threat log.
#include <algorithm>

#include "database_frame.h"
#include "row_reader.h"

namespace Velnor::Database {

using detail::ColumnReader;

namespace {

constexpr std::string_view kNetFilterLogNotStored[] = {"Reserved"};

void ReadNetFilterLog(ColumnReader& in, NetFilterLog& r) {
    detail::ReadFields(in, r, kNetFilterLogNotStored);
}

// The suffix of the n-th row's parameter names.
std::u16string Numbered(size_t n) {
    const std::string digits = std::to_string(n);
    return std::u16string(digits.begin(), digits.end());
}

}  // namespace

// ---- Quarantine ---------------------------------------------------------------------------

void ServiceDatabase::InsertQuarantineEntry(const Quarantine& r, const Connection& c) {
    Sql::Command(
        c,
        u"INSERT INTO Quarantine (Id,Name,Reason,Date,Size,IsSigned,IsSentToRemote,MD5Hash) "
        u"VALUES(@id, @name, @reason, @date, @size,@isSigned,0,@hash)")
        .AddParameterText(u"@id", r.Id)
        .AddParameterText(u"@name", r.Name)
        .AddParameterText(u"@reason", r.Reason)
        .AddParameterInt64(u"@date", r.Date)
        .AddParameterInt64(u"@size", r.Size)
        .AddParameterBool(u"@isSigned", r.IsSigned)
        .AddParameterText(u"@hash", r.MD5Hash)
        .ExecuteNonQuery();
}

void ServiceDatabase::AddQuarantineEntry(const Quarantine& record) {
    Writing([&](const Connection& c) { InsertQuarantineEntry(record, c); });
}

void ServiceDatabase::AddQuarantineEntries(const std::vector<Quarantine>& records) {
    Writing([&](const Connection& c) {
        for (const Quarantine& record : records) InsertQuarantineEntry(record, c);
    });
}

Quarantine ServiceDatabase::GetQuarantineById(const std::u16string& id) {
    return Reading([&](const Connection& c) {
        Sql::Command command(c, u"SELECT * FROM Quarantine WHERE Id=@id");
        command.AddParameterText(u"@id", id);
        return detail::ReadFirst<Quarantine>(command, detail::ReadAllFields<Quarantine>);
    });
}

Quarantine ServiceDatabase::GetQuarantineByName(const std::u16string& name) {
    return Reading([&](const Connection& c) {
        Sql::Command command(c, u"SELECT * FROM Quarantine WHERE Name=@name");
        command.AddParameterText(u"@name", name);
        return detail::ReadFirst<Quarantine>(command, detail::ReadAllFields<Quarantine>);
    });
}

std::vector<Quarantine> ServiceDatabase::GetQuarantinePage(std::int32_t skip) {
    return Reading([&](const Connection& c) {
        return detail::ReadAll<Quarantine>(
            detail::PagedCommand(c, u"SELECT * FROM Quarantine",
                                 u"SELECT * FROM Quarantine LIMIT @totalCount OFFSET @skip", skip),
            detail::ReadAllFields<Quarantine>);
    });
}

std::vector<std::u16string> ServiceDatabase::GetQuarantineIds() {
    return Reading([](const Connection& c) {
        std::vector<std::u16string> ids;
        for (const auto& row : Sql::Command(c, u"SELECT Id FROM Quarantine").ExecuteReader()) {
            ids.push_back(row[0].GetString());
        }
        return ids;
    });
}

void ServiceDatabase::DeleteQuarantineEntry(const std::u16string& id, const Connection& c) {
    Sql::Command(c, u"DELETE FROM Quarantine where Id=@id")
        .AddParameterText(u"@id", id)
        .ExecuteNonQuery();
    Sql::Command(c, u"DELETE FROM QuarantineOwners where Id=@id")
        .AddParameterText(u"@id", id)
        .ExecuteNonQuery();
}

void ServiceDatabase::SetQuarantineOwner(const std::u16string& id, std::uint32_t uid,
                                         std::uint32_t fileUid, const Connection& c) {
    Sql::Command(c, u"INSERT OR REPLACE INTO QuarantineOwners (Id, Uid, FileUid) "
                    u"VALUES(@id, @uid, @fileUid)")
        .AddParameterText(u"@id", id)
        .AddParameterInt64(u"@uid", uid)
        .AddParameterInt64(u"@fileUid", fileUid)
        .ExecuteNonQuery();
}

std::vector<std::pair<std::u16string, std::uint32_t>> ServiceDatabase::GetQuarantineOwners() {
    return Reading([&](const Connection& c) {
        Sql::Command command(c, u"SELECT Id, Uid FROM QuarantineOwners");
        std::vector<std::pair<std::u16string, std::uint32_t>> owners;
        for (const Sql::DataRow& row : command.ExecuteReader()) {
            owners.emplace_back(row[0].GetString(), static_cast<std::uint32_t>(row[1].GetInt64()));
        }
        return owners;
    });
}

std::uint32_t ServiceDatabase::GetQuarantineFileOwner(const std::u16string& id) {
    return Reading([&](const Connection& c) -> std::uint32_t {
        Sql::Command command(c, u"SELECT FileUid FROM QuarantineOwners WHERE Id=@id");
        command.AddParameterText(u"@id", id);
        for (const Sql::DataRow& row : command.ExecuteReader()) {
            return static_cast<std::uint32_t>(row[0].GetInt64());
        }
        return 0;
    });
}

std::vector<Quarantine> ServiceDatabase::GetQuarantinePageOf(std::uint32_t uid, std::int32_t skip) {
    return Reading([&](const Connection& c) {
        Sql::Command command = detail::PagedCommand(
            c,
            u"SELECT * FROM Quarantine WHERE Id IN "
            u"(SELECT Id FROM QuarantineOwners WHERE Uid=@uid OR FileUid=@uid)",
            u"SELECT * FROM Quarantine WHERE Id IN "
            u"(SELECT Id FROM QuarantineOwners WHERE Uid=@uid OR FileUid=@uid) "
            u"LIMIT @totalCount OFFSET @skip",
            skip);
        command.AddParameterInt64(u"@uid", uid);
        return detail::ReadAll<Quarantine>(command, detail::ReadAllFields<Quarantine>);
    });
}

// ---- WhiteList ----------------------------------------------------------------------------

std::vector<WhiteListData> ServiceDatabase::GetWhiteList() {
    return Reading([](const Connection& c) {
        Sql::Command command(c, u"SELECT * FROM WhiteList Where IsRemoved=@isRemoved");
        command.AddParameterBool(u"@isRemoved", false);
        return detail::ReadAll<WhiteListData>(command, detail::ReadAllFields<WhiteListData>);
    });
}

std::vector<WhiteListData> ServiceDatabase::GetAllWhiteList() {
    return Reading([](const Connection& c) {
        return detail::ReadAll<WhiteListData>(Sql::Command(c, u"SELECT * FROM WhiteList"),
                                              detail::ReadAllFields<WhiteListData>);
    });
}

std::int32_t ServiceDatabase::InsertWhiteListEntry(const WhiteListData& r, const Connection& c) {
    Sql::Command(c,
                 u"INSERT INTO WhiteList (FileName,Size,Date,WayOfAdding,MD5Hash,Kind) "
                 u"VALUES(@name,@size,@date,@wayOfAdding,@hash,@kind)")
        .AddParameterText(u"@name", r.FileName)
        .AddParameterInt64(u"@size", r.Size)
        .AddParameterInt64(u"@date", r.Date)
        .AddParameterInt32(u"@wayOfAdding", r.WayOfAdding)
        .AddParameterText(u"@hash", r.MD5Hash)
        .AddParameterInt32(u"@kind", r.Kind)
        .ExecuteNonQuery();
    return c.ExecuteScalarInt32(u"SELECT last_insert_rowid()");
}

void ServiceDatabase::AddWhiteListEntry(const WhiteListData& record) {
    Writing([&](const Connection& c) { InsertWhiteListEntry(record, c); });
}

void ServiceDatabase::AddWhiteListEntries(const std::vector<WhiteListData>& records) {
    Writing([&](const Connection& c) {
        for (const WhiteListData& record : records) InsertWhiteListEntry(record, c);
    });
}

void ServiceDatabase::DeleteWhiteListEntry(const std::int32_t& id, const Connection& c) {
    Sql::Command(c, u"DELETE FROM WhiteList where Id=@id")
        .AddParameterInt32(u"@id", id)
        .ExecuteNonQuery();
}

void ServiceDatabase::RemoveWhiteListEntry(const std::int32_t& id) {
    Writing([&](const Connection& c) { DeleteWhiteListEntry(id, c); });
}

// ---- RemovableDiskWhiteList ---------------------------------------------------------------

std::vector<RemovableDiskWhiteListData> ServiceDatabase::GetRemovableDiskWhiteList() {
    return Reading([](const Connection& c) {
        return detail::ReadAll<RemovableDiskWhiteListData>(
            Sql::Command(c, u"SELECT * FROM RemovableDiskWhiteList"),
            detail::ReadAllFields<RemovableDiskWhiteListData>);
    });
}

void ServiceDatabase::AddRemovableDiskWhiteListEntry(const RemovableDiskWhiteListData& r,
                                                     const Connection& c) {
    std::int32_t listed =
        Sql::Command(c, u"SELECT * FROM RemovableDiskWhiteList WHERE SerialNumber=@serialNumber")
            .AddParameterText(u"@serialNumber", r.SerialNumber)
            .ExecuteScalarInt32();
    if (listed != 0) return;
    Sql::Command(c,
                 u"INSERT INTO RemovableDiskWhiteList (Date,SerialNumber,VolumeGuidPath,DriveName) "
                 u"VALUES(@date,@serialNumber,@volumeGuidPath,@driveName)")
        .AddParameterInt64(u"@date", r.Date)
        .AddParameterText(u"@serialNumber", r.SerialNumber)
        .AddParameterText(u"@volumeGuidPath", r.VolumeGuidPath)
        .AddParameterText(u"@driveName", r.DriveName)
        .ExecuteNonQuery();
}

void ServiceDatabase::DeleteRemovableDiskWhiteListEntry(const std::int32_t& id,
                                                        const Connection& c) {
    Sql::Command(c, u"DELETE FROM RemovableDiskWhiteList where Id=@id")
        .AddParameterInt32(u"@id", id)
        .ExecuteNonQuery();
}

// ---- NetFilterLogs ------------------------------------------------------------------------

// Many addresses are looked for in a few statements, each with at most this many of them
// as numbered parameters: parameters are bound by name, and finding a name among many
// takes longer than a statement more.
constexpr size_t kNetFilterLogsPerSelect = 64;

void ServiceDatabase::InsertNetFilterLogs(const std::vector<NetFilterLog>& records, const Connection& c) {
    // One row's statement, parsed once and run per row.
    const Sql::Command text(c,
        u"INSERT INTO NetFilterLogs (Id,Address,CreationTime,IsSentToRemote,ScanResultCode,"
        u"UrlScanResultCode, DatabaseVersion) VALUES (@id,@address,@creationTime,"
        u"@isSentToRemote,@scanResultCode,@urlScanResultCode,@databaseVersion)");
    const std::shared_ptr<sqlite3_stmt> statement = text.Prepare();
    for (const NetFilterLog& r : records) {
        Sql::Command(c, text.Text())
            .AddParameterText(u"@id", r.Id)
            .AddParameterString(u"@address", r.Address)
            .AddParameterInt64(u"@creationTime", r.CreationTime)
            .AddParameterInt32(u"@scanResultCode", r.ScanResultCode)
            .AddParameterInt32(u"@urlScanResultCode", r.UrlScanResultCode)
            .AddParameterBool(u"@isSentToRemote", r.IsSentToRemote)
            .AddParameterInt64(u"@databaseVersion", r.DatabaseVersion)
            .ExecuteNonQuery(statement.get());
    }
}

void ServiceDatabase::PruneNetFilterLogs(std::int32_t keep, const Connection& c) {
    // Rows are inserted in time order: the newest have the highest row ids.
    Sql::Command(c,
                 u"DELETE FROM NetFilterLogs WHERE rowid <= (SELECT rowid FROM NetFilterLogs "
                 u"ORDER BY rowid DESC LIMIT 1 OFFSET @keep)")
        .AddParameterInt32(u"@keep", std::max(keep, 0))
        .ExecuteNonQuery();
}

void ServiceDatabase::InsertNetFilterLog(const NetFilterLog& r) {
    Writing([&](const Connection& c) { InsertNetFilterLogs({r}, c); });
}

std::vector<NetFilterLog> ServiceDatabase::GetNetFilterLogs(const std::vector<std::string>& addresses,
                                                            const Connection& c) {
    std::vector<NetFilterLog> rows;
    for (size_t first = 0; first < addresses.size(); first += kNetFilterLogsPerSelect) {
        const size_t last = std::min(addresses.size(), first + kNetFilterLogsPerSelect);
        std::u16string sql = u"SELECT * FROM NetFilterLogs WHERE Address IN (";
        for (size_t i = first; i < last; ++i)
            sql += (i == first ? u"@a" : u",@a") + Numbered(i - first);
        Sql::Command command(c, sql + u")");
        for (size_t i = first; i < last; ++i)
            command.AddParameterString(u"@a" + Numbered(i - first), addresses[i]);
        auto part = detail::ReadAll<NetFilterLog>(command, ReadNetFilterLog);
        rows.insert(rows.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return rows;
}

std::vector<NetFilterLog> ServiceDatabase::GetNetFilterLog(const std::string& address) {
    return Reading([&](const Connection& c) { return GetNetFilterLogs({address}, c); });
}

bool ServiceDatabase::HasNetFilterLog(const std::string& address,
                                      const std::int64_t& databaseVersion) {
    return Reading([&](const Connection& c) {
        Sql::Command command(c,
                             u"SELECT * FROM NetFilterLogs WHERE Address=@address AND "
                             u"DatabaseVersion=@databaseVersion");
        command.AddParameterString(u"@address", address)
            .AddParameterInt64(u"@databaseVersion", databaseVersion);
        return detail::HasRow(command);
    });
}

std::vector<NetFilterLog> ServiceDatabase::GetNetFilterLogsPage(std::int32_t skip) {
    return Reading([&](const Connection& c) {
        return detail::ReadAll<NetFilterLog>(
            detail::PagedCommand(c, u"SELECT * FROM NetFilterLogs",
                                 u"SELECT * FROM NetFilterLogs LIMIT @totalCount OFFSET @skip",
                                 skip),
            ReadNetFilterLog);
    });
}

void ServiceDatabase::DeleteNetFilterLog(const std::u16string& id) {
    Writing([&](const Connection& c) {
        Sql::Command(c, u"DELETE FROM NetFilterLogs where Id=@id")
            .AddParameterText(u"@id", id)
            .ExecuteNonQuery();
    });
}

void ServiceDatabase::DeleteAllNetFilterLogs() {
    Writing([](const Connection& c) { c.ExecuteNonQuery(u"DELETE FROM NetFilterLogs where 1=1"); });
}

}  // namespace Velnor::Database
