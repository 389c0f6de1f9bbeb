// TimerDuty (scheduled tasks), TimerDutyCustomScan (the paths of custom scheduled scans) and
// TimerDutyOwners (who stored each task).
#include "database_frame.h"
#include "row_reader.h"

namespace Velnor::Database {

std::vector<TimerDutyCustomScanRow> ServiceDatabase::GetTimerDutyCustomScans() {
    return Reading([](const Connection& c) {
        return detail::ReadAll<TimerDutyCustomScanRow>(
            Sql::Command(c, u"SELECT * FROM TimerDutyCustomScan"),
            [](detail::ColumnReader& in, TimerDutyCustomScanRow& r) {
                in(u"Id", r.Id);
                in(u"FileName", r.FileName);
            });
    });
}

void ServiceDatabase::DeleteTimerDuty(const std::int32_t& id, const Connection& connection) {
    Sql::Command(connection,
                 u"DELETE FROM TimerDutyOwners WHERE TaskId IN (SELECT TaskId FROM TimerDuty "
                 u"WHERE Id=@id)")
        .AddParameterInt32(u"@id", id)
        .ExecuteNonQuery();
    Sql::Command(connection, u"DELETE FROM TimerDuty where Id=@id")
        .AddParameterInt32(u"@id", id)
        .ExecuteNonQuery();
}

void ServiceDatabase::SetTimerDutyOwner(const TimerDutyOwnerRow& owner,
                                        const Connection& connection) {
    Sql::Command(connection,
                 u"INSERT OR REPLACE INTO TimerDutyOwners (TaskId, Uid, Gid) "
                 u"VALUES(@taskId, @uid, @gid)")
        .AddParameterText(u"@taskId", owner.TaskId)
        .AddParameterInt64(u"@uid", owner.Uid)
        .AddParameterInt64(u"@gid", owner.Gid)
        .ExecuteNonQuery();
}

std::vector<TimerDutyOwnerRow> ServiceDatabase::GetTimerDutyOwners() {
    return Reading([](const Connection& c) {
        std::vector<TimerDutyOwnerRow> owners;
        Sql::Command command(c, u"SELECT TaskId, Uid, Gid FROM TimerDutyOwners");
        for (const Sql::DataRow& row : command.ExecuteReader()) {
            owners.push_back({row[0].GetString(), static_cast<std::uint32_t>(row[1].GetInt64()),
                              static_cast<std::uint32_t>(row[2].GetInt64())});
        }
        return owners;
    });
}

std::int32_t ServiceDatabase::AddTimerDuty(const ServiceSetTimerSettingsRequest& task,
                                           std::uint32_t uid, std::uint32_t gid) {
    return Writing([&](const Connection& c) {
        detail::Transaction transaction(c);
        InsertTimerDuty(task, c);
        const std::int32_t id =
            Sql::Command(c, u"SELECT MAX(Id) FROM TimerDuty WHERE TaskId=@taskId")
                .AddParameterText(u"@taskId", task.TaskId)
                .ExecuteScalarInt32();
        SetTimerDutyOwner({task.TaskId, uid, gid}, c);
        transaction.Commit();
        return id;
    });
}

}  // namespace Velnor::Database
