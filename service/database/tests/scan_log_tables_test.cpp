// ScanLogs and ScanLogDetails, and the paging every paged list shares.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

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
    end.EndState = ScanEndStopped;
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
    EXPECT_EQ(all[0].EndState, ScanEndStopped);
    EXPECT_FALSE(all[0].IsSentToRemote);  // always stored as 0
    // A log the service stopped is inserted with its state too.
    ScanLog stopped = Log(43, 1, 100, 300);
    stopped.EndState = ScanEndServiceStopped;
    db().StoreScanLog(stopped);
    EXPECT_EQ(db().GetScanLogByTaskId(43).EndState, ScanEndServiceStopped);
    Raw().ExecuteNonQuery(u"DELETE FROM ScanLogs WHERE TaskId=43");

    db().StoreScanLog(Log(0, 1, 1, 0));
    db().StoreScanLog(Log(0, 1, 1, 0));
    EXPECT_EQ(db().GetScanLogsPage(-1).size(), 3u);  // task id 0 inserts anew every time
}

TEST_F(ScanLogTablesTest, InitScanLogsClosesUnendedLogsAsCutShortAndMakesTheRealTimeLogOnce) {
    db().StoreScanLog(Log(10, 1, 5, 0));
    db().StoreScanLog(Log(11, 4, 5, 500));
    db().StoreScanLog(Log(12, 1, 5, 0));
    db().StoreScanLog(Log(13, 1, 0, 0));  // no start either: a row of an earlier release
    // Task 12 saved its counts while it ran, last at 42 (its counts at 41 are gone); the
    // ended task 11 keeps its own.
    db().SaveScanLogsProgress({{12, 60000, 0, 41}});
    db().SaveScanLogsProgress({{12, 64442, 1, 42}, {11, 99, 99, 600}});
    {
        // Task 10 was killed after three detections; task 11 ended with its own counts.
        Velnor::Database::ServiceDatabase::WriteUnit unit(db());
        for (std::int64_t task : {10, 10, 10, 11}) {
            ScanLogDetail detail{};
            detail.TaskId = task;
            detail.FileName = u"/f";
            Velnor::Database::ServiceDatabase::InsertScanLogDetail(detail, 0, unit.GetConnection());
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
    // Cut short before anything was kept: it ends where it was last known running, at its
    // start.
    ScanLog closed = db().GetScanLogByTaskId(10);
    EXPECT_FALSE(closed.IsCompleted);
    EXPECT_EQ(closed.EndDate, 5);
    EXPECT_EQ(closed.InfectedObjectsCount, 3);
    EXPECT_EQ(closed.ScannedObjectsCount, 3);
    EXPECT_EQ(closed.EndState, ScanEndCutShort);
    ScanLog saved = db().GetScanLogByTaskId(12);
    EXPECT_EQ(saved.EndState, ScanEndCutShort);
    EXPECT_EQ(saved.EndDate, 42);
    EXPECT_EQ(saved.ScannedObjectsCount, 64442);
    EXPECT_EQ(saved.InfectedObjectsCount, 1);
    // Nothing tells when it ran: it ends now, and is no longer running.
    EXPECT_GT(db().GetScanLogByTaskId(13).EndDate, 500);
    ScanLog ended = db().GetScanLogByTaskId(11);
    EXPECT_FALSE(ended.IsCompleted);
    EXPECT_EQ(ended.EndDate, 500);
    EXPECT_EQ(ended.ScannedObjectsCount, 0);
    EXPECT_EQ(ended.EndState, ScanEndFinished);
    EXPECT_EQ(realTime.EndState, ScanEndFinished);  // it never ends
    EXPECT_EQ(ended.InfectedObjectsCount, Log(11, 4, 5, 500).InfectedObjectsCount);

    db().InitScanLogs();
    EXPECT_EQ(db().GetScanLogsPage(-1).size(), 5u);
    EXPECT_EQ(db().GetScanLogByTaskId(12).EndDate, 42);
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
        Velnor::Database::ServiceDatabase::WriteUnit unit(db());
        Velnor::Database::ServiceDatabase::InsertScanLogDetail(detail, 0, unit.GetConnection());
        detail.TaskId = 6;
        Velnor::Database::ServiceDatabase::InsertScanLogDetail(
            detail, 0,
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
             Velnor::Database::ServiceDatabase::SaveScanLog(Log(100 + i, 1, i, i), c);
         },
         [this](std::int32_t skip) { return db().GetScanLogsPage(skip).size(); }},
        {"ScanLogDetails",
         [](const Sql::Connection& c, int i) {
             ScanLogDetail d{};
             d.TaskId = 3;
             Velnor::Database::ServiceDatabase::InsertScanLogDetail(d, 0, c);
         },
         [this](std::int32_t skip) { return db().GetScanLogDetailsPage(skip).size(); }},
        {"ScanLogDetails of a task",
         [](const Sql::Connection& c, int i) {
             ScanLogDetail d{};
             d.TaskId = 4;
             Velnor::Database::ServiceDatabase::InsertScanLogDetail(d, 0, c);
             d.TaskId = 99;  // another task's rows never show
             if (i % 2 == 0) Velnor::Database::ServiceDatabase::InsertScanLogDetail(d, 0, c);
         },
         [this](std::int32_t skip) { return db().GetScanLogDetailsByTask(4, skip).size(); }},
        {"Quarantine",
         [](const Sql::Connection& c, int i) {
             Quarantine q{};
             q.Id = u"q";
             Velnor::Database::ServiceDatabase::InsertQuarantineEntry(q, c);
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

// Each user keeps its newest ended logs within its bound, with their details; running tasks,
// another user's and root's (the tasks without an owner) stay.
TEST_F(ScanLogTablesTest, PruningKeepsEachUsersNewestLogsAndTouchesNoOneElses) {
    const auto detail = [&](std::int64_t task, std::uint32_t owner) {
        ScanLogDetail row{};
        row.TaskId = task;
        Velnor::Database::ServiceDatabase::WriteUnit unit(db());
        Velnor::Database::ServiceDatabase::InsertScanLogDetail(row, owner, unit.GetConnection());
    };
    db().InitScanLogs();  // the real-time log (task 1), never pruned
    // Root's 3 and 4, the user's 10 to 14 (14 still running), another user's 20.
    for (std::int64_t task : {3, 10, 11, 4, 12, 13, 14, 20}) {
        db().StoreScanLog(Log(task, 1, task, task == 14 ? 0 : task + 100));
        const std::uint32_t owner = task >= 20 ? 1001 : task >= 10 ? 1000 : 0;
        if (owner != 0) db().SetTaskOwner(task, owner);
        detail(task, owner);
    }
    EXPECT_EQ(db().PruneScanLogs(1000, 2), 2);
    const auto tasks = [&] {
        std::set<std::int64_t> left;
        for (const ScanLog& log : db().GetScanLogsPage(-1)) left.insert(log.TaskId);
        return left;
    };
    EXPECT_EQ(tasks(), (std::set<std::int64_t>{1, 3, 4, 12, 13, 14, 20}));
    EXPECT_TRUE(db().GetScanLogDetailsByTask(10, -1).empty());
    EXPECT_TRUE(db().GetScanLogDetailsByTask(11, -1).empty());
    EXPECT_EQ(db().GetScanLogDetailsByTask(12, -1).size(), 1u);
    EXPECT_FALSE(db().GetTaskOwner(10).has_value());
    EXPECT_EQ(db().GetTaskOwner(12), 1000u);
    // Root's are the logs without an owner; the real-time log is nobody's to prune.
    EXPECT_EQ(db().PruneScanLogs(0, 1), 1);
    EXPECT_EQ(tasks(), (std::set<std::int64_t>{1, 4, 12, 13, 14, 20}));
    EXPECT_EQ(db().GetRealTimeScanLog().TaskId, 1);
    EXPECT_EQ(db().PruneScanLogs(1001, 1), 0);
}

// The real-time rows of one owner keep their newest; a renewed row takes the new time and
// a row that is gone is told.
TEST_F(ScanLogTablesTest, RealTimeDetailsAreKeptPerOwnerAndRenewedInPlace) {
    Velnor::Database::ServiceDatabase::WriteUnit unit(db());
    const Sql::Connection& c = unit.GetConnection();
    std::vector<std::int64_t> rows;
    for (int i = 0; i < 6; ++i) {
        ScanLogDetail row{};
        row.TaskId = 1;
        row.FileName = u"/f" + std::u16string(1, char16_t(u'0' + i));
        rows.push_back(Velnor::Database::ServiceDatabase::InsertScanLogDetail(
            row, i % 2 == 0 ? 1000 : 1001, c));
    }
    Velnor::Database::ServiceDatabase::PruneScanLogDetails(1, 1000, 2, c);
    std::set<std::u16string> left;
    for (const ScanLogDetail& row : db().GetScanLogDetailsByTask(1, -1)) left.insert(row.FileName);
    EXPECT_EQ(left, (std::set<std::u16string>{u"/f1", u"/f2", u"/f3", u"/f4", u"/f5"}));
    EXPECT_TRUE(Velnor::Database::ServiceDatabase::RenewScanLogDetail(rows[4], 777, c));
    EXPECT_EQ(c.ExecuteScalarInt64(u"SELECT CreationTime FROM ScanLogDetails WHERE FileName='/f4'"), 777);
    EXPECT_FALSE(Velnor::Database::ServiceDatabase::RenewScanLogDetail(rows[0], 778, c));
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
    EXPECT_EQ(db().GetVersion(), Velnor::Database::kSchemaVersion);  // the lock was left
}

}  // namespace
