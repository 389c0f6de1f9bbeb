// TimerDuty (scheduled tasks) and TimerDutyCustomScan (the paths of custom scheduled scans).
#include "database_frame.h"
#include "row_reader.h"

std::vector<TimerDutyCustomScanRow> ServiceDatabase::GetTimerDutyCustomScans() {
    return Reading([](const Connection& c) {
        return database_detail::ReadAll<TimerDutyCustomScanRow>(
            Sql::Command(c, u"SELECT * FROM TimerDutyCustomScan"),
            [](database_detail::ColumnReader& in, TimerDutyCustomScanRow& r) {
                in(u"Id", r.Id);
                in(u"FileName", r.FileName);
            });
    });
}

void ServiceDatabase::DeleteTimerDuty(const std::int32_t& id, const Connection& connection) {
    Sql::Command(connection, u"DELETE FROM TimerDuty where Id=@id")
        .AddParameterInt32(u"@id", id)
        .ExecuteNonQuery();
}
