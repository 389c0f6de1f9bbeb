// ScanLogs and ScanLogDetails, and the paging every paged list shares.
#include <gtest/gtest.h>

#include <functional>

#include "support/database_fixture.h"

namespace {

namespace Sql = Kestrin::Data::Sqlite;
using database_test::DatabaseTest;
using ScanLogTablesTest = DatabaseTest;

ScanLog Log(std::int64_t taskId, std::int32_t scanType, std::int64_t start, std::int64_t end,
            bool completed = false) {
    ScanLog log{};
    log.Id = u"id" + std::u16string(1, static_cast<char16_t>(u'0' + taskId % 10));
    log.TaskId = taskId;
    log.ScanType = scanType;
    log.StartDate = start;
    log.EndDate = end;
    log.IsCompleted = completed;
    log.TaskName = u"task";
    return log;
}

TEST_F(ScanLogTablesTest, SaveUpsertsByPositiveTaskId) {
    ScanLog first = Log(42, 4, 100, 0);
    first.IsSentToRemote = true;
    db().StoreScanLog(first);
    ScanLog end{};  // an end record may leave Id, StartDate and TaskName empty
    end.TaskId = 42;
    end.ScanType = 5;
    end.EndDate = 200;
    end.ScannedObjectsCount = 10;
    end.InfectedObjectsCount = 2;
    end.IsCompleted = true;
    db().StoreScanLog(end);
    std::vector<ScanLog> all = db().GetScanLogsPage(-1);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Id, first.Id);
    EXPECT_EQ(all[0].StartDate, 100);
    EXPECT_EQ(all[0].TaskName, u"task");
    EXPECT_EQ(all[0].ScanType, 5);
    EXPECT_EQ(all[0].EndDate, 200);
    EXPECT_EQ(all[0].ScannedObjectsCount, 10);
    EXPECT_EQ(all[0].InfectedObjectsCount, 2);
    EXPECT_TRUE(all[0].IsCompleted);
    EXPECT_FALSE(all[0].IsSentToRemote);  // always stored as 0

    db().StoreScanLog(Log(0, 1, 1, 0));
    db().StoreScanLog(Log(0, 1, 1, 0));
    EXPECT_EQ(db().GetScanLogsPage(-1).size(), 3u);  // task id 0 inserts anew every time
}

TEST_F(ScanLogTablesTest, InitScanLogsClosesUnendedLogsAsInterruptedAndMakesTheRealTimeLogOnce) {
    db().StoreScanLog(Log(10, 1, 5, 0));
    db().StoreScanLog(Log(11, 4, 5, 500));
    {
        // Task 10 was killed after three detections; task 11 ended with its own counts.
        ServiceDatabase::WriteUnit unit(db());
        for (std::int64_t task : {10, 10, 10, 11}) {
            ScanLogDetail detail{};
            detail.TaskId = task;
            detail.FileName = u"/f";
            ServiceDatabase::InsertScanLogDetail(detail, unit.GetConnection());
        }
    }
    db().InitScanLogs();
    ScanLog realTime = db().GetRealTimeScanLog();
    EXPECT_EQ(realTime.TaskId, 1);
    EXPECT_EQ(realTime.ScanType, 2);
    EXPECT_EQ(realTime.TaskName, u"RealTime");
    EXPECT_EQ(realTime.EndDate, 0);
    EXPECT_FALSE(realTime.IsCompleted);
    EXPECT_EQ(realTime.Id.size(), 36u);
    ScanLog closed = db().GetScanLogByTaskId(10);
    EXPECT_FALSE(closed.IsCompleted);
    EXPECT_GT(closed.EndDate, 0);
    EXPECT_EQ(closed.InfectedObjectsCount, 3);
    EXPECT_EQ(closed.ScannedObjectsCount, 3);
    ScanLog ended = db().GetScanLogByTaskId(11);
    EXPECT_FALSE(ended.IsCompleted);
    EXPECT_EQ(ended.EndDate, 500);
    EXPECT_EQ(ended.InfectedObjectsCount, Log(11, 4, 5, 500).InfectedObjectsCount);

    db().InitScanLogs();
    EXPECT_EQ(db().GetScanLogsPage(-1).size(), 3u);
    EXPECT_EQ(db().GetRealTimeScanLog().Id, realTime.Id);
    EXPECT_FALSE(db().GetRealTimeScanLog().IsCompleted);
    EXPECT_EQ(db().CountScanLogsByEndDate(), 1);
}

TEST_F(ScanLogTablesTest, LookupsAndListsSelectTheirRows) {
    EXPECT_EQ(db().GetScanLogByTaskId(7).TaskId, 0);
    EXPECT_EQ(db().GetLastScanLog(4).TaskId, 0);
    db().StoreScanLog(Log(20, 4, 300, 0));  // running: not a "last" log
    db().StoreScanLog(Log(21, 4, 100, 150));
    db().StoreScanLog(Log(22, 4, 200, 250));
    db().StoreScanLog(Log(23, 5, 900, 950));
    db().StoreScanLog(Log(24, 4, 50, 60, true));
    EXPECT_EQ(db().GetLastScanLog(4).TaskId, 22);
    std::vector<ScanLog> open = db().GetScanLogsByTypeAndState(4);
    ASSERT_EQ(open.size(), 3u);
    EXPECT_EQ(open[0].TaskId, 20);
    EXPECT_EQ(open[2].TaskId, 22);
    db().SetScanLogCompleted(22);
    EXPECT_TRUE(db().GetScanLogByTaskId(22).IsCompleted);
    EXPECT_EQ(db().GetScanLogByTaskId(22).EndDate, 250);
    EXPECT_EQ(db().CountScanLogsByEndDate(), 1);
    Raw().ExecuteNonQuery(u"UPDATE ScanLogs SET IsCompleted=2 WHERE TaskId=21");
    EXPECT_TRUE(db().GetScanLogByTaskId(21).IsCompleted);
}

TEST_F(ScanLogTablesTest, DetailsReadBackWithTheirTaskAndNoRemoteFlag) {
    EXPECT_FALSE(db().HasScanLogDetails());
    ScanLogDetail detail{};
    detail.UniqueId = u"u1";
    detail.TaskId = 5;
    detail.FileName = u"/f";
    detail.MalwareName = u"EICAR";
    detail.ReservedFlag = true;
    detail.Action = 1;
    detail.QuarantineId = u"q";
    detail.CreationTime = 1700000000;
    detail.IsSentToRemote = true;
    detail.Size = 1LL << 33;
    detail.Fingerprint = u"fp";
    detail.ScanResultCode = -3;
    detail.ScanResult = 2;
    detail.Reserved = 9;
    {
        ServiceDatabase::WriteUnit unit(db());
        ServiceDatabase::InsertScanLogDetail(detail, unit.GetConnection());
        detail.TaskId = 6;
        ServiceDatabase::InsertScanLogDetail(detail,
                                             unit.GetConnection());  // same UniqueId: both kept
    }
    EXPECT_TRUE(db().HasScanLogDetails());
    std::vector<ScanLogDetail> all = db().GetScanLogDetailsPage(-1);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].TaskId, 5);
    EXPECT_EQ(all[1].TaskId, 6);
    const ScanLogDetail& back = all[0];
    EXPECT_EQ(back.UniqueId, u"u1");
    EXPECT_EQ(back.FileName, u"/f");
    EXPECT_EQ(back.MalwareName, u"EICAR");
    EXPECT_EQ(back.Action, 1);
    EXPECT_EQ(back.QuarantineId, u"q");
    EXPECT_EQ(back.CreationTime, 1700000000);
    EXPECT_EQ(back.Size, 1LL << 33);
    EXPECT_EQ(back.Fingerprint, u"fp");
    EXPECT_EQ(back.ScanResultCode, -3);
    EXPECT_EQ(back.ScanResult, 2);
    EXPECT_FALSE(back.IsSentToRemote);
    EXPECT_FALSE(back.ReservedFlag);
    EXPECT_EQ(back.Reserved, 0);
    EXPECT_EQ(db().GetScanLogDetailsByTask(6, -1).size(), 1u);
    EXPECT_TRUE(db().GetScanLogDetailsByTask(7, 0).empty());

    // A row from before the detail columns existed, and an Action beyond 32 bits.
    Raw().ExecuteNonQuery(
        u"INSERT INTO ScanLogDetails (FileName, TaskId, Action) VALUES('/old', 8, 4294967297)");
    ScanLogDetail old = db().GetScanLogDetailsByTask(8, -1).at(0);
    EXPECT_EQ(old.UniqueId, u"");
    EXPECT_EQ(old.Size, 0);
    EXPECT_EQ(old.Action, 1);
    EXPECT_FALSE(old.IsSentToRemote);
}

// Every paged list: a negative offset gives all rows, otherwise pages of 1000.
TEST_F(ScanLogTablesTest, PagedListsCutPagesOfAThousand) {
    struct List {
        const char* name;
        std::function<void(const Sql::Connection&, int)> insert;
        std::function<std::size_t(std::int32_t)> page;
    } lists[] = {
        {"ScanLogs",
         [](const Sql::Connection& c, int i) {
             ServiceDatabase::SaveScanLog(Log(100 + i, 1, i, i), c);
         },
         [this](std::int32_t skip) { return db().GetScanLogsPage(skip).size(); }},
        {"ScanLogDetails",
         [](const Sql::Connection& c, int i) {
             ScanLogDetail d{};
             d.TaskId = 3;
             ServiceDatabase::InsertScanLogDetail(d, c);
         },
         [this](std::int32_t skip) { return db().GetScanLogDetailsPage(skip).size(); }},
        {"ScanLogDetails of a task",
         [](const Sql::Connection& c, int i) {
             ScanLogDetail d{};
             d.TaskId = 4;
             ServiceDatabase::InsertScanLogDetail(d, c);
             d.TaskId = 99;  // another task's rows never show
             if (i % 2 == 0) ServiceDatabase::InsertScanLogDetail(d, c);
         },
         [this](std::int32_t skip) { return db().GetScanLogDetailsByTask(4, skip).size(); }},
        {"Quarantine",
         [](const Sql::Connection& c, int i) {
             Quarantine q{};
             q.Id = u"q";
             ServiceDatabase::InsertQuarantineEntry(q, c);
         },
         [this](std::int32_t skip) { return db().GetQuarantinePage(skip).size(); }},
        {"NetFilterLogs",
         [](const Sql::Connection& c, int i) {
             Sql::Command(c, u"INSERT INTO NetFilterLogs (Id) VALUES(@id)")
                 .AddParameterInt32(u"@id", i)
                 .ExecuteNonQuery();
         },
         [this](std::int32_t skip) { return db().GetNetFilterLogsPage(skip).size(); }},
    };
    for (const List& list : lists) {
        SCOPED_TRACE(list.name);
        Raw().ExecuteNonQuery(u"DELETE FROM ScanLogDetails");
        {
            Sql::Connection c = Raw();
            c.ExecuteNonQuery(u"BEGIN");
            for (int i = 0; i < 2500; ++i) list.insert(c, i);
            c.ExecuteNonQuery(u"COMMIT");
        }
        EXPECT_EQ(list.page(-1), 2500u);
        EXPECT_EQ(list.page(0), 1000u);
        EXPECT_EQ(list.page(1000), 1000u);
        EXPECT_EQ(list.page(1500), 1000u);
        EXPECT_EQ(list.page(2000), 500u);
        EXPECT_EQ(list.page(3000), 0u);
    }
}

TEST_F(ScanLogTablesTest, ListsOfADatabaseMissingAColumnRaiseAndReleaseTheLock) {
    Raw().ExecuteNonQuery(u"INSERT INTO ScanLogs (TaskId) VALUES(1)");
    Raw().ExecuteNonQuery(u"ALTER TABLE ScanLogs DROP COLUMN IsSentToRemote");
    try {
        db().GetScanLogsPage(-1);
        FAIL() << "a missing column must raise";
    } catch (const Sql::Error& e) {
        EXPECT_STREQ(e.what(), "invalid column name 'IsSentToRemote'");
    }
    EXPECT_EQ(db().GetVersion(), kSchemaVersion);  // the lock was left
}

}  // namespace
