// Analysis (submissions to the cloud analysis), DataShredder (paths to shred) and
// TimerDuty (scheduled tasks): tables whose rows are request records of the clients.
#include "database_frame.h"
#include "row_reader.h"
#include "timer_days.h"

namespace Velnor::Database {

using detail::ColumnReader;

namespace {

constexpr std::string_view kAnalysisNotStored[] = {"IsQuarantineItem"};
constexpr std::string_view kShredderNotStored[] = {"Method"};

void ReadAnalysis(ColumnReader& in, ServiceSendToAnalysisRequest& r) {
    detail::ReadFields(in, r, kAnalysisNotStored);
}

void ReadShredderEntry(ColumnReader& in, ServiceSetShredderMethodsRequest& r) {
    detail::ReadFields(in, r, kShredderNotStored);
}

// Days is stored as text; CustomScanPaths live in TimerDutyCustomScan.
void ReadTimerDuty(ColumnReader& in, ServiceSetTimerSettingsRequest& r) {
    detail::ReadFields(in, r);
    std::u16string days;
    in(u"Days", days);
    r.Days = detail::ParseDays(days);
}

}  // namespace

// ---- Analysis -----------------------------------------------------------------------------

void ServiceDatabase::InsertAnalysis(const ServiceSendToAnalysisRequest& r, const Connection& c) {
    std::int64_t date = detail::Now();
    Sql::Command(
        c,
        u"INSERT INTO Analysis "
        u"(Id,FileName,Email,Symptoms,Description,Source,SiteAddress,WebSiteType,"
        u"ApplicationName,ApplicationGoal,Size,Date,AnalysisType,AnalysisStatus)VALUES(@id, "
        u"@fileName, "
        u"@email, @symptoms, @description,@source, @siteAddress, @webSiteType, @applicationName, "
        u"@applicationGoal,@size,@date,@analysisType,@analysisStatus)")
        .AddParameterText(u"@id", r.Id)
        .AddParameterText(u"@fileName", r.FileName)
        .AddParameterText(u"@email", r.Email)
        .AddParameterText(u"@symptoms", r.Symptoms)
        .AddParameterText(u"@description", r.Description)
        .AddParameterText(u"@source", r.Source)
        .AddParameterText(u"@siteAddress", r.SiteAddress)
        .AddParameterInt32(u"@webSiteType", r.WebSiteType)
        .AddParameterText(u"@applicationName", r.ApplicationName)
        .AddParameterText(u"@applicationGoal", r.ApplicationGoal)
        .AddParameterInt64(u"@size", r.Size)
        .AddParameterInt64(u"@date", date)
        .AddParameterInt32(u"@analysisStatus", 1)
        .AddParameterInt32(u"@analysisType", r.AnalysisType)
        .ExecuteNonQuery();
}

void ServiceDatabase::AddAnalysis(const ServiceSendToAnalysisRequest& submission) {
    Writing([&](const Connection& c) { InsertAnalysis(submission, c); });
}

std::vector<ServiceSendToAnalysisRequest> ServiceDatabase::GetAnalysisList() {
    return Reading([](const Connection& c) {
        return detail::ReadAll<ServiceSendToAnalysisRequest>(
            Sql::Command(c, u"SELECT * FROM Analysis"), ReadAnalysis);
    });
}

void ServiceDatabase::UpdateAnalysisStatus(const std::u16string& id, std::int32_t status,
                                           const std::u16string& uniqueId) {
    Writing([&](const Connection& c) {
        Sql::Command(c,
                     u"UPDATE Analysis SET AnalysisStatus=@analysisStatus, "
                     u"AnalysisUniqueId=@analysisUniqueId  "
                     u"WHERE Id=@id")
            .AddParameterText(u"@id", id)
            .AddParameterInt32(u"@analysisStatus", status)
            .AddParameterText(u"@analysisUniqueId", uniqueId)
            .ExecuteNonQuery();
    });
}

// ---- DataShredder -------------------------------------------------------------------------

void ServiceDatabase::AddDataShredderEntry(const ServiceSetShredderMethodsRequest& r,
                                           const Connection& c) {
    std::u16string listed = Sql::Command(c, u"SELECT Id FROM DataShredder WHERE PathName=@PathName")
                                .AddParameterText(u"@PathName", r.PathName)
                                .ExecuteScalarString();
    if (!listed.empty()) return;
    Sql::Command(c,
                 u"INSERT INTO DataShredder (Id,PathName,Status) VALUES(@id, @pathName, @status)")
        .AddParameterText(u"@id", r.Id)
        .AddParameterText(u"@pathName", r.PathName)
        .AddParameterText(u"@status", r.Status)
        .ExecuteNonQuery();
}

void ServiceDatabase::AddDataShredderEntries(
    const std::vector<ServiceSetShredderMethodsRequest>& records) {
    Writing([&](const Connection& c) {
        for (const auto& record : records) AddDataShredderEntry(record, c);
    });
}

std::vector<ServiceSetShredderMethodsRequest> ServiceDatabase::GetDataShredderEntries() {
    return Reading([](const Connection& c) {
        return detail::ReadAll<ServiceSetShredderMethodsRequest>(
            Sql::Command(c, u"SELECT * FROM DataShredder"), ReadShredderEntry);
    });
}

// ---- TimerDuty ----------------------------------------------------------------------------

std::vector<ServiceSetTimerSettingsRequest> ServiceDatabase::GetTimerDuties() {
    return Reading([](const Connection& c) {
        return detail::ReadAll<ServiceSetTimerSettingsRequest>(
            Sql::Command(c, u"SELECT * FROM TimerDuty"), ReadTimerDuty);
    });
}

namespace {

// The stored columns of a task, the parameters of the statements below.
Sql::Command& BindTimerDuty(Sql::Command&& command, const ServiceSetTimerSettingsRequest& t) {
    return command.AddParameterInt32(u"@scanType", t.ScanType)
        .AddParameterText(u"@taskName", t.TaskName)
        .AddParameterInt32(u"@work", t.Work)
        .AddParameterInt32(u"@location", t.Location)
        .AddParameterInt64(u"@dateOfTask", t.DateOfTask)
        .AddParameterInt64(u"@timeOfTask", t.TimeOfTask)
        .AddParameterInt32(u"@isNotWorking", t.IsNotWorking)
        .AddParameterText(u"@taskRepeatValue", t.TaskRepeatValue)
        .AddParameterText(u"@days", detail::JoinDays(t.Days))
        .AddParameterText(u"@taskTimeInterval", t.TaskTimeInterval)
        .AddParameterInt32(u"@repeatedCount", t.RepeatedCount)
        .AddParameterText(u"@taskId", t.TaskId)
        .AddParameterInt32(u"@type", t.Type);
}

// One TimerDutyCustomScan row per path, under the task's GUID.
void InsertTimerDutyPaths(const ServiceSetTimerSettingsRequest& t, const Sql::Connection& c) {
    for (const std::u16string& path : t.CustomScanPaths) {
        Sql::Command(c, u"INSERT INTO TimerDutyCustomScan (Id,FileName)VALUES(@id, @fileName)")
            .AddParameterText(u"@id", t.TaskId)
            .AddParameterText(u"@fileName", path)
            .ExecuteNonQuery();
    }
}

}  // namespace

void ServiceDatabase::InsertTimerDuty(const ServiceSetTimerSettingsRequest& t,
                                      const Connection& c) {
    const std::uint32_t stored =
        BindTimerDuty(
            Sql::Command(
                c,
                u"INSERT INTO TimerDuty "
                u"(ScanType,TaskName,Work,Location,DateOfTask,TimeOfTask,IsNotWorking,"
                u"TaskRepeatValue,Days,TaskTimeInterval,RepeatedCount,TaskId,Type)VALUES(@scanType, "
                u"@taskName, "
                u"@work, @location,@dateOfTask, @timeOfTask, @isNotWorking,@taskRepeatValue,@days, "
                u"@taskTimeInterval,@repeatedCount,@taskId,@type)"),
            t)
            .ExecuteNonQuery();
    if (stored == 0) return;
    InsertTimerDutyPaths(t, c);
}

bool ServiceDatabase::UpdateTimerDuty(const ServiceSetTimerSettingsRequest& t, std::uint32_t uid,
                                      std::uint32_t gid) {
    return Writing([&](const Connection& c) {
        detail::Transaction transaction(c);
        std::u16string stored;
        bool found = false;
        {
            Sql::Command command(c, u"SELECT TaskId FROM TimerDuty WHERE Id=@id");
            command.AddParameterInt32(u"@id", t.Id);
            for (const Sql::DataRow& row : command.ExecuteReader()) {
                stored = row[0].GetString();
                found = true;
            }
        }
        if (!found) return false;
        BindTimerDuty(
            Sql::Command(
                c,
                u"UPDATE TimerDuty SET ScanType=@scanType, TaskName=@taskName, Work=@work, "
                u"Location=@location, DateOfTask=@dateOfTask, TimeOfTask=@timeOfTask, "
                u"IsNotWorking=@isNotWorking, TaskRepeatValue=@taskRepeatValue, Days=@days, "
                u"TaskTimeInterval=@taskTimeInterval, RepeatedCount=@repeatedCount, "
                u"TaskId=@taskId, Type=@type WHERE Id=@id"),
            t)
            .AddParameterInt32(u"@id", t.Id)
            .ExecuteNonQuery();
        // The paths and the owner are the task's under its GUID, the one it had included.
        for (const std::u16string& key : {stored, t.TaskId}) {
            Sql::Command(c, u"DELETE FROM TimerDutyCustomScan WHERE Id=@id")
                .AddParameterText(u"@id", key)
                .ExecuteNonQuery();
            Sql::Command(c, u"DELETE FROM TimerDutyOwners WHERE TaskId=@id")
                .AddParameterText(u"@id", key)
                .ExecuteNonQuery();
        }
        InsertTimerDutyPaths(t, c);
        SetTimerDutyOwner({t.TaskId, uid, gid}, c);
        transaction.Commit();
        return true;
    });
}

}  // namespace Velnor::Database
