// SystemInfo row, Analysis, DataShredder and TimerDuty.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/text.h"
#include "support/database_fixture.h"

namespace {

namespace Sql = Kestrin::Data::Sqlite;
using database_test::DatabaseTest;
using RequestTablesTest = DatabaseTest;

TEST_F(RequestTablesTest, FirstLoadMakesTheSystemInfoRowWithItsDefaults) {
    ServiceSystemInfoRequest info = db().LoadSystemInfo();
    EXPECT_FALSE(info.IncompleteOptions);
    EXPECT_EQ(info.BlackListVersion, 1);
    EXPECT_TRUE(info.IsAutoUpdateEnable);
    EXPECT_EQ(info.UpdatePeriod, 1);
    EXPECT_TRUE(info.IsRealTimeScanActiveAtStart);
    EXPECT_FALSE(info.IsScanAllRemovableDrivesEnabled);
    EXPECT_TRUE(db().GetSuspiciousScanEnabled());
    EXPECT_FALSE(db().GetArchiveScanEnabled());
    EXPECT_GT(db().GetDatabaseDate(), 0);
    db().LoadSystemInfo();
    EXPECT_EQ(Raw().ExecuteScalarInt32(u"SELECT COUNT(*) FROM SystemInfo"), 1);
}

TEST_F(RequestTablesTest, NullOptionsAreFlaggedAndFilledWithDefaults) {
    struct Case {
        const char16_t* nulled;
        bool removableDrivesStored;
    } cases[] = {{u"IsScanAllRemovableDrivesEnabled", false}, {u"FileTypesToBeScanned", true}};
    for (const Case& c : cases) {
        Raw().ExecuteNonQuery(u"DELETE FROM SystemInfo");
        db().LoadSystemInfo();
        db().SetAutoUpdate(false, 7);
        db().SetFileTypesToBeScanned(u"EXE");
        db().SetScanAllRemovableDrivesEnabled(c.removableDrivesStored);
        Raw().ExecuteNonQuery(std::u16string(u"UPDATE SystemInfo SET ") + c.nulled + u"=NULL");
        ASSERT_TRUE(db().LoadSystemInfo().IncompleteOptions);
        ServiceSystemInfoRequest options = db().LoadScanOptions();
        EXPECT_FALSE(options.IsAutoUpdateEnable);
        EXPECT_EQ(options.UpdatePeriod, 7);
        EXPECT_EQ(options.IsScanAllRemovableDrivesEnabled, c.removableDrivesStored);
        EXPECT_FALSE(db().LoadSystemInfo().IncompleteOptions);
        EXPECT_EQ(db().LoadSystemInfo().FileTypesToBeScanned,
                  std::u16string(c.nulled) == u"FileTypesToBeScanned" ? u"" : u"EXE");
    }
    // A row from before the suspicious-scan column: not flagged, and read as off.
    Raw().ExecuteNonQuery(u"UPDATE SystemInfo SET IsSuspiciousScanEnabled=NULL");
    EXPECT_FALSE(db().LoadSystemInfo().IncompleteOptions);
    EXPECT_FALSE(db().GetSuspiciousScanEnabled());
}

TEST_F(RequestTablesTest, UpdateInfoWritesOnlyTheDatesGiven) {
    db().LoadSystemInfo();
    Raw().ExecuteNonQuery(u"UPDATE SystemInfo SET UpdateDate=1, DatabaseDate=2, ProgramDate=3");
    ServiceSystemInfoRequest update{};
    update.BlackListVersion = 9;
    db().SetUpdateInfo(update);
    EXPECT_EQ(Raw().ExecuteScalarInt32(
                  u"SELECT COUNT(*) FROM SystemInfo WHERE UpdateDate>1 AND BlackListVersion=9 "
                  u"AND DatabaseDate=2 AND ProgramDate=3"),
              1);
    update.ProgramDate = 30;
    db().SetUpdateInfo(update);
    update.DatabaseDate = 20;
    db().SetUpdateInfo(update);
    EXPECT_EQ(Raw().ExecuteScalarInt32(
                  u"SELECT COUNT(*) FROM SystemInfo WHERE DatabaseDate=20 AND ProgramDate=30"),
              1);
}

TEST_F(RequestTablesTest, AnalysisStoresTheGivenSizeItsOwnDateAndStatus) {
    // The file is there, but its size is not the database's to read: it stores the one it
    // is given (the caller read it with the asking user's rights).
    std::filesystem::path file = folder.Path() / "sample.bin";
    std::ofstream(file) << std::string(1234, 'x');
    struct Case {
        std::int32_t type;
        std::u16string fileName;
        std::int64_t size;
    } cases[] = {{2, database_test::U16(file), 0},
                 {1, database_test::U16(file), 500},
                 {3, u"/no/such/file", 7}};
    for (const Case& c : cases) {
        ServiceSendToAnalysisRequest s{};
        s.Id = u"same";
        s.AnalysisType = c.type;
        s.FileName = c.fileName;
        s.Size = c.size;
        s.Date = 1;
        s.AnalysisStatus = 9;
        s.Email = u"a@b";
        s.WebSiteType = 3;
        s.IsQuarantineItem = true;
        db().AddAnalysis(s);
    }
    std::vector<ServiceSendToAnalysisRequest> list = db().GetAnalysisList();
    ASSERT_EQ(list.size(), 3u);
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].Size, cases[i].size);
        EXPECT_GT(list[i].Date, 1);
        EXPECT_EQ(list[i].AnalysisStatus, 1);
        EXPECT_EQ(list[i].AnalysisUniqueId, u"");
        EXPECT_EQ(list[i].Email, u"a@b");
        EXPECT_EQ(list[i].WebSiteType, 3);
        EXPECT_FALSE(list[i].IsQuarantineItem);
    }
    db().UpdateAnalysisStatus(u"same", 2, u"cloud-id");
    for (const auto& s : db().GetAnalysisList()) {
        EXPECT_EQ(s.AnalysisStatus, 2);
        EXPECT_EQ(s.AnalysisUniqueId, u"cloud-id");
    }
}

TEST_F(RequestTablesTest, ShredderAddsEachPathOnce) {
    auto entry = [](std::u16string id, std::u16string path) {
        ServiceSetShredderMethodsRequest e{};
        e.Id = std::move(id);
        e.PathName = std::move(path);
        e.Status = u"queued";
        e.Method = 3;
        return e;
    };
    db().AddDataShredderEntries({entry(u"1", u"/a")});
    db().AddDataShredderEntries(
        {entry(u"2", u"/a"), entry(u"3", u"/b"), entry(u"4", u"/b"), entry(u"5", u"/A")});
    db().AddDataShredderEntries({});
    std::vector<ServiceSetShredderMethodsRequest> entries = db().GetDataShredderEntries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].Id, u"1");
    EXPECT_EQ(entries[1].Id, u"3");
    EXPECT_EQ(entries[2].PathName, u"/A");
    EXPECT_EQ(entries[0].Status, u"queued");
    EXPECT_EQ(entries[0].Method, 0);
    EXPECT_TRUE(entries[0].Files.empty());
}

TEST_F(RequestTablesTest, TimerDutiesKeepEveryCustomPathAndTheirDays) {
    ServiceSetTimerSettingsRequest task{};
    task.Id = 55;
    task.Type = 1;
    task.ScanType = 1;
    task.TaskName = u"weekly";
    task.Work = 3;
    task.DateOfTask = 3000000000LL;  // beyond 2038
    task.TimeOfTask = 3600;
    task.TaskRepeatValue = u"15";
    task.Days = {1, 2, 7};
    task.TaskTimeInterval = u"x";
    task.RepeatedCount = 4;
    task.TaskId = u"task-guid";
    task.CustomScanPaths = {u"/home", u"/srv", u"/opt"};
    ServiceSetTimerSettingsRequest other = task;
    other.TaskId = u"other-guid";
    {
        Velnor::Database::ServiceDatabase::WriteUnit unit(db());
        Velnor::Database::ServiceDatabase::InsertTimerDuty(task, unit.GetConnection());
        Velnor::Database::ServiceDatabase::InsertTimerDuty(other, unit.GetConnection());
        Velnor::Database::ServiceDatabase::SetTimerDutyOwner({u"task-guid", 4242, 100},
                                                             unit.GetConnection());
        Velnor::Database::ServiceDatabase::SetTimerDutyOwner({u"other-guid", 1000, 1000},
                                                             unit.GetConnection());
        // Stored again: the later owner is kept.
        Velnor::Database::ServiceDatabase::SetTimerDutyOwner({u"other-guid", 0, 0},
                                                             unit.GetConnection());
    }
    EXPECT_EQ(task.Id, 55);
    EXPECT_EQ(Raw().ExecuteScalarString(u"SELECT Days FROM TimerDuty"), u"1,2,7");
    std::vector<ServiceSetTimerSettingsRequest> tasks = db().GetTimerDuties();
    ASSERT_EQ(tasks.size(), 2u);
    const auto& back = tasks[0];
    EXPECT_EQ(back.Id, 1);
    EXPECT_EQ(back.TaskName, u"weekly");
    EXPECT_EQ(back.DateOfTask, 3000000000LL);
    EXPECT_EQ(back.TimeOfTask, 3600);
    EXPECT_EQ(back.TaskRepeatValue, u"15");
    EXPECT_EQ(back.TaskTimeInterval, u"x");
    EXPECT_EQ(back.RepeatedCount, 4);
    EXPECT_EQ(back.TaskId, u"task-guid");
    EXPECT_EQ(back.Type, 1);
    EXPECT_EQ(back.Days, (std::vector<std::int32_t>{1, 2, 7}));
    EXPECT_TRUE(back.CustomScanPaths.empty());

    std::vector<Velnor::Database::TimerDutyCustomScanRow> paths = db().GetTimerDutyCustomScans();
    ASSERT_EQ(paths.size(), 6u);
    EXPECT_EQ(paths[0].Id, u"task-guid");
    EXPECT_EQ(paths[2].FileName, u"/opt");
    {
        Velnor::Database::ServiceDatabase::WriteUnit unit(db());
        Velnor::Database::ServiceDatabase::DeleteTimerDuty(1, unit.GetConnection());
    }
    ASSERT_EQ(db().GetTimerDuties().size(), 1u);
    EXPECT_EQ(db().GetTimerDutyCustomScans().size(), 6u);  // a task's paths outlive it
    // Its owner goes with it; the other task keeps its own.
    const std::vector<Velnor::Database::TimerDutyOwnerRow> owners = db().GetTimerDutyOwners();
    ASSERT_EQ(owners.size(), 1u);
    EXPECT_EQ(owners[0].TaskId, u"other-guid");
    EXPECT_EQ(owners[0].Uid, 0u);
    EXPECT_EQ(owners[0].Gid, 0u);
}

}  // namespace
