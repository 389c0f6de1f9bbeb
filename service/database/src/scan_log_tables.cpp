// ScanLogs (one row per scan task) and ScanLogDetails (one row per detection).
#include <algorithm>
#include <vector>

#include "database_frame.h"
#include "kestrin/guid.h"
#include "row_reader.h"

namespace Velnor::Database {

using detail::ColumnReader;

namespace {

constexpr std::int32_t kRealTimeScanType = ScanTypeRealTime;
constexpr std::int64_t kRealTimeTaskId = 1;

// Detail fields that have no column.
constexpr std::string_view kDetailNotStored[] = {"ReservedFlag", "Reserved"};

void ReadScanLogDetail(ColumnReader& in, ScanLogDetail& r) {
    detail::ReadFields(in, r, kDetailNotStored);
}

}  // namespace

// ---- ScanLogs -----------------------------------------------------------------------------

void ServiceDatabase::SaveScanLog(const ScanLog& r, const Connection& c) {
    std::int64_t stored = Sql::Command(c, u"SELECT TaskId FROM ScanLogs WHERE TaskId=@taskId")
                              .AddParameterInt64(u"@taskId", r.TaskId)
                              .ExecuteScalarInt64();
    if (stored <= 0) {
        Sql::Command(
            c,
            u"INSERT INTO ScanLogs (Id,TaskId,StartDate,EndDate,ScanType,ScannedObjectsCount,"
            u"InfectedObjectsCount,IsCompleted,TaskName,IsSentToRemote,EndState) VALUES(@id, @taskId, "
            u"@startDate, @endDate, @scanType, @scannedObjectsCount,@infectedObjectsCount,"
            u"@isCompleted,@taskName,@isSentToRemote,@endState)")
            .AddParameterText(u"@id", r.Id)
            .AddParameterInt64(u"@taskId", r.TaskId)
            .AddParameterInt64(u"@startDate", r.StartDate)
            .AddParameterInt64(u"@endDate", r.EndDate)
            .AddParameterInt32(u"@scanType", r.ScanType)
            .AddParameterInt64(u"@scannedObjectsCount", r.ScannedObjectsCount)
            .AddParameterInt64(u"@infectedObjectsCount", r.InfectedObjectsCount)
            .AddParameterText(u"@taskName", r.TaskName)
            .AddParameterBool(u"@isCompleted", r.IsCompleted)
            .AddParameterBool(u"@isSentToRemote", false)
            .AddParameterInt32(u"@endState", r.EndState)
            .ExecuteNonQuery();
        return;
    }
    Sql::Command(
        c,
        u"UPDATE ScanLogs SET TaskId=@taskId, ScanType=@scanType, EndDate=@endDate, "
        u"ScannedObjectsCount=@scannedObjectsCount, InfectedObjectsCount=@infectedObjectsCount, "
        u"IsCompleted=@isCompleted, EndState=@endState WHERE TaskId=@taskId")
        .AddParameterInt32(u"@scanType", r.ScanType)
        .AddParameterInt64(u"@taskId", r.TaskId)
        .AddParameterInt64(u"@endDate", r.EndDate)
        .AddParameterInt64(u"@scannedObjectsCount", r.ScannedObjectsCount)
        .AddParameterInt64(u"@infectedObjectsCount", r.InfectedObjectsCount)
        .AddParameterBool(u"@isCompleted", r.IsCompleted)
        .AddParameterInt32(u"@endState", r.EndState)
        .ExecuteNonQuery();
}

void ServiceDatabase::StoreScanLog(const ScanLog& record) {
    Writing([&](const Connection& c) { SaveScanLog(record, c); });
}

void ServiceDatabase::InitScanLogs() {
    Writing([](const Connection& c) {
        // A task that never ended was cut short (the service was killed): its log is
        // closed as such, not completed, at the last moment its task was known to run (its
        // start, when it was cut short before that was first kept), and counts what it had
        // scanned then, but at least the detections it recorded.
        Sql::Command(c,
                     u"UPDATE ScanLogs SET EndState=@cutShort, EndDate=CASE WHEN "
                     u"MAX(IFNULL(StartDate, 0), IFNULL(LastRunningDate, 0)) > 0 THEN "
                     u"MAX(IFNULL(StartDate, 0), IFNULL(LastRunningDate, 0)) ELSE @now END, "
                     u"InfectedObjectsCount=MAX(IFNULL(InfectedObjectsCount, 0), (SELECT "
                     u"COUNT(*) FROM ScanLogDetails d WHERE d.TaskId=ScanLogs.TaskId)), "
                     u"ScannedObjectsCount=MAX(IFNULL(ScannedObjectsCount, 0), (SELECT COUNT(*) "
                     u"FROM ScanLogDetails d WHERE d.TaskId=ScanLogs.TaskId)) WHERE "
                     u"IsCompleted=@isCompletedCurrentValue AND EndDate=0 AND ScanType!=@scantype")
            .AddParameterBool(u"@isCompletedCurrentValue", false)
            .AddParameterInt32(u"@scantype", kRealTimeScanType)
            .AddParameterInt64(u"@now", detail::Now())
            .AddParameterInt32(u"@cutShort", ScanEndCutShort)
            .ExecuteNonQuery();
        Sql::Command query(c, u"SELECT * FROM ScanLogs WHERE ScanType=@scanType");
        query.AddParameterInt32(u"@scanType", kRealTimeScanType);
        if (detail::HasRow(query)) return;
        // The real-time log lives across starts: made once, never ended.
        ScanLog realTime{};
        realTime.Id = Kestrin::Guid::NewGuidString();
        realTime.TaskId = kRealTimeTaskId;
        realTime.StartDate = detail::Now();
        realTime.ScanType = kRealTimeScanType;
        realTime.TaskName = u"RealTime";
        SaveScanLog(realTime, c);
    });
}

void ServiceDatabase::SaveScanLogsProgress(const std::vector<ScanLogProgress>& running) {
    if (running.empty()) return;
    Writing([&](const Connection& c) {
        for (const ScanLogProgress& task : running) {
            Sql::Command(c,
                         u"UPDATE ScanLogs SET ScannedObjectsCount=@scannedObjectsCount, "
                         u"InfectedObjectsCount=@infectedObjectsCount, LastRunningDate=@at "
                         u"WHERE TaskId=@taskId AND EndDate=0")
                .AddParameterInt64(u"@scannedObjectsCount", task.scanned)
                .AddParameterInt64(u"@infectedObjectsCount", task.infected)
                .AddParameterInt64(u"@at", task.at)
                .AddParameterInt64(u"@taskId", task.taskId)
                .ExecuteNonQuery();
        }
    });
}

ScanLog ServiceDatabase::GetScanLogByTaskId(std::int64_t taskId) {
    return Reading([&](const Connection& c) {
        Sql::Command command(c, u"SELECT * FROM ScanLogs WHERE TaskId=@taskId");
        command.AddParameterInt64(u"@taskId", taskId);
        return detail::ReadFirst<ScanLog>(command, detail::ReadAllFields<ScanLog>);
    });
}

ScanLog ServiceDatabase::GetLastScanLog(std::int32_t scanType) {
    return Reading([&](const Connection& c) {
        Sql::Command command(c,
                             u"SELECT * FROM ScanLogs WHERE ScanType=@scanType AND EndDate!=0 "
                             u"ORDER BY StartDate DESC");
        command.AddParameterInt32(u"@scanType", scanType);
        return detail::ReadFirst<ScanLog>(command, detail::ReadAllFields<ScanLog>);
    });
}

ScanLog ServiceDatabase::GetRealTimeScanLog() {
    return Reading([&](const Connection& c) {
        Sql::Command command(c, u"SELECT * FROM ScanLogs WHERE ScanType=@scanType");
        command.AddParameterInt32(u"@scanType", kRealTimeScanType);
        return detail::ReadFirst<ScanLog>(command, detail::ReadAllFields<ScanLog>);
    });
}

std::vector<ScanLog> ServiceDatabase::GetScanLogsByTypeAndState(std::int32_t scanType) {
    return Reading([&](const Connection& c) {
        Sql::Command command(
            c, u"SELECT * FROM ScanLogs WHERE ScanType=@scanType AND IsCompleted=@isCompleted");
        command.AddParameterInt32(u"@scanType", scanType).AddParameterBool(u"@isCompleted", false);
        return detail::ReadAll<ScanLog>(command, detail::ReadAllFields<ScanLog>);
    });
}

std::vector<ScanLog> ServiceDatabase::GetScanLogsPage(std::int32_t skip) {
    return Reading([&](const Connection& c) {
        return detail::ReadAll<ScanLog>(
            detail::PagedCommand(c, u"SELECT * FROM ScanLogs",
                                 u"SELECT * FROM ScanLogs LIMIT @totalCount OFFSET @skip", skip),
            detail::ReadAllFields<ScanLog>);
    });
}

// ---- Owners ---------------------------------------------------------------------------------

namespace {

constexpr std::u16string_view kOwnTasks = u"TaskId IN (SELECT TaskId FROM TaskOwners WHERE Uid=@uid)";

std::u16string Where(std::u16string_view head, std::u16string_view tail = {}) {
    return std::u16string(head) + std::u16string(kOwnTasks) + std::u16string(tail);
}

}  // namespace

void ServiceDatabase::SetTaskOwner(std::int64_t taskId, std::uint32_t uid) {
    Writing([&](const Connection& c) {
        Sql::Command(c, u"INSERT OR REPLACE INTO TaskOwners (TaskId, Uid) VALUES(@taskId, @uid)")
            .AddParameterInt64(u"@taskId", taskId)
            .AddParameterInt64(u"@uid", uid)
            .ExecuteNonQuery();
    });
}

std::optional<std::uint32_t> ServiceDatabase::GetTaskOwner(std::int64_t taskId) {
    return Reading([&](const Connection& c) -> std::optional<std::uint32_t> {
        Sql::Command command(c, u"SELECT Uid FROM TaskOwners WHERE TaskId=@taskId");
        command.AddParameterInt64(u"@taskId", taskId);
        for (const Sql::DataRow& row : command.ExecuteReader()) {
            return static_cast<std::uint32_t>(row[0].GetInt64());
        }
        return std::nullopt;
    });
}

std::vector<ScanLog> ServiceDatabase::GetScanLogsPageOf(std::uint32_t uid, std::int32_t skip) {
    return Reading([&](const Connection& c) {
        Sql::Command command = detail::PagedCommand(
            c, Where(u"SELECT * FROM ScanLogs WHERE "),
            Where(u"SELECT * FROM ScanLogs WHERE ", u" LIMIT @totalCount OFFSET @skip"), skip);
        command.AddParameterInt64(u"@uid", uid);
        return detail::ReadAll<ScanLog>(command, detail::ReadAllFields<ScanLog>);
    });
}

std::vector<ScanLog> ServiceDatabase::GetScanLogsByTypeAndStateOf(std::uint32_t uid,
                                                                  std::int32_t scanType) {
    return Reading([&](const Connection& c) {
        Sql::Command command(
            c, Where(u"SELECT * FROM ScanLogs WHERE ScanType=@scanType AND "
                     u"IsCompleted=@isCompleted AND "));
        command.AddParameterInt32(u"@scanType", scanType)
            .AddParameterBool(u"@isCompleted", false)
            .AddParameterInt64(u"@uid", uid);
        return detail::ReadAll<ScanLog>(command, detail::ReadAllFields<ScanLog>);
    });
}

ScanLog ServiceDatabase::GetLastScanLogOf(std::uint32_t uid, std::int32_t scanType) {
    return Reading([&](const Connection& c) {
        Sql::Command command(c, Where(u"SELECT * FROM ScanLogs WHERE ScanType=@scanType AND "
                                      u"EndDate!=0 AND ",
                                      u" ORDER BY StartDate DESC"));
        command.AddParameterInt32(u"@scanType", scanType).AddParameterInt64(u"@uid", uid);
        return detail::ReadFirst<ScanLog>(command, detail::ReadAllFields<ScanLog>);
    });
}

std::int32_t ServiceDatabase::CountScanLogsByEndDate() {
    return Reading([](const Connection& c) {
        return Sql::Command(c, u"SELECT COUNT(*) FROM ScanLogs WHERE EndDate=@endDate")
            .AddParameterInt32(u"@endDate", 0)
            .ExecuteScalarInt32();
    });
}

std::int32_t ServiceDatabase::PruneScanLogs(std::uint32_t owner, std::int32_t keep) {
    return Writing([&](const Connection& c) {
        detail::Transaction transaction(c);
        // Root's are the tasks no user other than root started.
        const std::u16string whose =
            owner == 0 ? u"TaskId NOT IN (SELECT TaskId FROM TaskOwners)" : std::u16string(kOwnTasks);
        Sql::Command older(c, u"SELECT TaskId FROM ScanLogs WHERE ScanType!=@realTime AND EndDate!=0 AND " +
                                  whose + u" ORDER BY rowid DESC LIMIT -1 OFFSET @keep");
        older.AddParameterInt32(u"@realTime", kRealTimeScanType)
            .AddParameterInt64(u"@uid", owner)
            .AddParameterInt32(u"@keep", std::max(keep, 0));
        std::vector<std::int64_t> tasks;
        for (const Sql::DataRow& row : older.ExecuteReader()) tasks.push_back(row[0].GetInt64());
        for (std::int64_t task : tasks) {
            for (const char16_t* sql : {u"DELETE FROM ScanLogDetails WHERE TaskId=@taskId",
                                        u"DELETE FROM ScanLogs WHERE TaskId=@taskId",
                                        u"DELETE FROM TaskOwners WHERE TaskId=@taskId"}) {
                Sql::Command(c, sql).AddParameterInt64(u"@taskId", task).ExecuteNonQuery();
            }
        }
        transaction.Commit();
        return static_cast<std::int32_t>(tasks.size());
    });
}

void ServiceDatabase::SetScanLogCompleted(std::int64_t taskId) {
    Writing([&](const Connection& c) {
        Sql::Command(c, u"UPDATE ScanLogs SET IsCompleted=@isCompleted WHERE TaskId=@taskId")
            .AddParameterBool(u"@isCompleted", true)
            .AddParameterInt64(u"@taskId", taskId)
            .ExecuteNonQuery();
    });
}

// ---- ScanLogDetails -----------------------------------------------------------------------

std::int64_t ServiceDatabase::InsertScanLogDetail(const ScanLogDetail& r, std::uint32_t owner,
                                                  const Connection& c,
                                                  std::optional<std::uint32_t> fileOwner) {
    Sql::Command insert(
        c,
        u"INSERT INTO ScanLogDetails "
        u"(UniqueId,FileName,MalwareName,TaskId,QuarantineId,CreationTime,"
        u"Action,IsSentToRemote,Fingerprint,Size,ScanResultCode,ScanResult,Owner,FileUid) "
        u"VALUES(@uniqueId,@fileName,"
        u"@malwareName,@taskId,@quarantineId,@creationTime,@action,@isSentToRemote,@"
        u"fingerprint,@size,"
        u"@scanResultCode,@scanResult,@owner,@fileUid)");
    if (fileOwner) insert.AddParameterInt64(u"@fileUid", *fileOwner);  // unnamed: NULL
    insert.AddParameterText(u"@uniqueId", r.UniqueId)
        .AddParameterInt64(u"@taskId", r.TaskId)
        .AddParameterText(u"@fileName", r.FileName)
        .AddParameterText(u"@malwareName", r.MalwareName)
        .AddParameterText(u"@quarantineId", r.QuarantineId)
        .AddParameterInt64(u"@creationTime", r.CreationTime)
        .AddParameterInt32(u"@action", r.Action)
        .AddParameterBool(u"@isSentToRemote", false)
        .AddParameterInt64(u"@size", r.Size)
        .AddParameterText(u"@fingerprint", r.Fingerprint)
        .AddParameterInt32(u"@scanResultCode", r.ScanResultCode)
        .AddParameterInt32(u"@scanResult", r.ScanResult)
        .AddParameterInt64(u"@owner", owner)
        .ExecuteNonQuery();
    return c.ExecuteScalarInt64(u"SELECT last_insert_rowid()");
}

bool ServiceDatabase::RenewScanLogDetail(std::int64_t rowId, std::int64_t time, const Connection& c) {
    Sql::Command(c, u"UPDATE ScanLogDetails SET CreationTime=@creationTime WHERE Id=@id")
        .AddParameterInt64(u"@creationTime", time)
        .AddParameterInt64(u"@id", rowId)
        .ExecuteNonQuery();
    return c.ExecuteScalarInt32(u"SELECT changes()") > 0;
}

void ServiceDatabase::PruneScanLogDetails(std::int64_t taskId, std::uint32_t owner,
                                          std::int32_t keep, const Connection& c) {
    // The row ids grow with each insert: the newest are the highest.
    Sql::Command(c,
                 u"DELETE FROM ScanLogDetails WHERE TaskId=@taskId AND Owner=@owner AND Id <= "
                 u"(SELECT Id FROM ScanLogDetails WHERE TaskId=@taskId AND Owner=@owner ORDER BY "
                 u"Id DESC LIMIT 1 OFFSET @keep)")
        .AddParameterInt64(u"@taskId", taskId)
        .AddParameterInt64(u"@owner", owner)
        .AddParameterInt32(u"@keep", std::max(keep, 0))
        .ExecuteNonQuery();
}

bool ServiceDatabase::HasScanLogDetails() {
    return Reading([](const Connection& c) {
        return detail::HasRow(Sql::Command(c, u"SELECT * FROM ScanLogDetails"));
    });
}

std::vector<ScanLogDetail> ServiceDatabase::GetScanLogDetailsPage(std::int32_t skip) {
    return Reading([&](const Connection& c) {
        return detail::ReadAll<ScanLogDetail>(
            detail::PagedCommand(c, u"SELECT * FROM ScanLogDetails",
                                 u"SELECT * FROM ScanLogDetails LIMIT @totalCount OFFSET @skip",
                                 skip),
            ReadScanLogDetail);
    });
}

std::vector<ScanLogDetail> ServiceDatabase::GetScanLogDetailsPageOf(std::uint32_t uid,
                                                                    std::int32_t skip) {
    return Reading([&](const Connection& c) {
        Sql::Command command = detail::PagedCommand(
            c, Where(u"SELECT * FROM ScanLogDetails WHERE "),
            Where(u"SELECT * FROM ScanLogDetails WHERE ", u" LIMIT @totalCount OFFSET @skip"),
            skip);
        command.AddParameterInt64(u"@uid", uid);
        return detail::ReadAll<ScanLogDetail>(command, ReadScanLogDetail);
    });
}

std::vector<ScanLogDetail> ServiceDatabase::GetScanLogDetailsByTask(std::int64_t taskId,
                                                                    std::int32_t skip) {
    return Reading([&](const Connection& c) {
        Sql::Command command = detail::PagedCommand(
            c, u"SELECT * FROM ScanLogDetails WHERE TaskId=@taskId",
            u"SELECT * FROM ScanLogDetails WHERE TaskId=@taskId LIMIT @totalCount OFFSET @skip",
            skip);
        command.AddParameterInt64(u"@taskId", taskId);
        return detail::ReadAll<ScanLogDetail>(command, ReadScanLogDetail);
    });
}

}  // namespace Velnor::Database
