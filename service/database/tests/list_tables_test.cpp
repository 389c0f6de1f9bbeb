// Quarantine, WhiteList, RemovableDiskWhiteList and NetFilterLogs.
#include <gtest/gtest.h>

#include "support/database_fixture.h"

namespace {

namespace Sql = Kestrin::Data::Sqlite;
using database_test::DatabaseTest;
using ListTablesTest = DatabaseTest;

TEST_F(ListTablesTest, QuarantineRecordsAreFoundByExactIdAndName) {
    Quarantine missing = db().GetQuarantineById(u"none");
    EXPECT_EQ(missing.Id, u"");
    EXPECT_EQ(missing.Date, 0);
    EXPECT_FALSE(missing.IsSigned);
    Quarantine q{};
    q.Id = u"8d6f0a4e-0000-4000-8000-000000000001";
    q.Name = u"/home/u/File.exe";
    q.Reason = u"EICAR";
    q.Date = 1LL << 40;
    q.Size = 68;
    q.IsSigned = true;
    q.MD5Hash = u"44d88612fea8a8f36de82e1278abb02f";
    db().AddQuarantineEntries({q, q});
    db().AddQuarantineEntries({});
    Quarantine byId = db().GetQuarantineById(q.Id);
    EXPECT_EQ(byId.Name, q.Name);
    EXPECT_EQ(byId.Reason, q.Reason);
    EXPECT_EQ(byId.Date, q.Date);
    EXPECT_EQ(byId.Size, q.Size);
    EXPECT_TRUE(byId.IsSigned);
    EXPECT_EQ(byId.MD5Hash, q.MD5Hash);
    EXPECT_EQ(db().GetQuarantineByName(u"/home/u/file.exe").Id, u"");
    EXPECT_EQ(db().GetQuarantineByName(q.Name).Id, q.Id);
    EXPECT_EQ(Raw().ExecuteScalarInt32(u"SELECT COUNT(*) FROM Quarantine WHERE IsSentToRemote=0"),
              2);
    {
        Velnor::Database::ServiceDatabase::WriteUnit unit(db());
        Velnor::Database::ServiceDatabase::DeleteQuarantineEntry(q.Id, unit.GetConnection());
    }
    EXPECT_TRUE(db().GetQuarantinePage(-1).empty());
    Raw().ExecuteNonQuery(
        u"INSERT INTO Quarantine (Id, Name, Date, Size, IsSigned) VALUES('a', 'n', 1, 2, 2)");
    EXPECT_TRUE(db().GetQuarantineById(u"a").IsSigned);
    EXPECT_EQ(db().GetQuarantineIds(), std::vector<std::u16string>{u"a"});
}

TEST_F(ListTablesTest, WhiteListEntriesGetNewIdsAndRemovedOnesHideFromTheActiveList) {
    WhiteListData w{};
    w.Id = 77;  // ignored: SQLite gives the id
    w.FileName = u"/opt/tool";
    w.Size = 1LL << 35;
    w.Date = 5;
    w.WayOfAdding = 2;
    w.MD5Hash = u"abc";
    w.IsRemoved = true;  // ignored as well
    db().AddWhiteListEntry(w);
    db().AddWhiteListEntries({w, w});
    std::vector<WhiteListData> all = db().GetAllWhiteList();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].Id, 1);
    EXPECT_EQ(all[2].Id, 3);
    EXPECT_EQ(all[0].FileName, w.FileName);
    EXPECT_EQ(all[0].Size, w.Size);
    EXPECT_EQ(all[0].WayOfAdding, 2);
    EXPECT_EQ(all[0].MD5Hash, u"abc");
    EXPECT_FALSE(all[0].IsRemoved);
    EXPECT_EQ(db().GetWhiteList().size(), 3u);
    Raw().ExecuteNonQuery(u"UPDATE WhiteList SET IsRemoved=1 WHERE Id=2");
    EXPECT_EQ(db().GetWhiteList().size(), 2u);
    EXPECT_EQ(db().GetAllWhiteList().size(), 3u);
    db().RemoveWhiteListEntry(3);
    db().AddWhiteListEntry(w);
    EXPECT_EQ(db().GetAllWhiteList().back().Id, 4);  // ids are never reused
}

TEST_F(ListTablesTest, RemovableDisksAreListedOncePerSerialNumber) {
    RemovableDiskWhiteListData d{};
    d.SerialNumber = u"3735928559";
    d.DriveName = u"E:";
    d.VolumeGuidPath = u"\\\\?\\Volume{0}\\";
    d.Date = 9;
    {
        Velnor::Database::ServiceDatabase::WriteUnit unit(db());
        Velnor::Database::ServiceDatabase::AddRemovableDiskWhiteListEntry(d, unit.GetConnection());
        d.DriveName = u"F:";
        Velnor::Database::ServiceDatabase::AddRemovableDiskWhiteListEntry(d, unit.GetConnection());
        d.SerialNumber = u"3735928559 ";
        Velnor::Database::ServiceDatabase::AddRemovableDiskWhiteListEntry(d, unit.GetConnection());
    }
    std::vector<RemovableDiskWhiteListData> disks = db().GetRemovableDiskWhiteList();
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].DriveName, u"E:");
    EXPECT_EQ(disks[0].VolumeGuidPath, d.VolumeGuidPath);
    EXPECT_EQ(disks[0].Date, 9);
    {
        Velnor::Database::ServiceDatabase::WriteUnit unit(db());
        Velnor::Database::ServiceDatabase::DeleteRemovableDiskWhiteListEntry(disks[0].Id,
                                                                             unit.GetConnection());
    }
    EXPECT_EQ(db().GetRemovableDiskWhiteList().size(), 1u);
}

TEST_F(ListTablesTest, NetFilterLogsMatchAddressAndVersionExactly) {
    NetFilterLog log{};
    log.Id = u"n1";
    log.Address = "http://example.org/a";
    log.CreationTime = 123;
    log.ScanResultCode = 4;
    log.UrlScanResultCode = -7;
    log.DatabaseVersion = 1LL << 33;
    log.Reserved = 5;
    db().InsertNetFilterLog(log);
    std::vector<NetFilterLog> found = db().GetNetFilterLog("http://example.org/a");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Id, u"n1");
    EXPECT_EQ(found[0].CreationTime, 123);
    EXPECT_EQ(found[0].ScanResultCode, 4);
    EXPECT_EQ(found[0].UrlScanResultCode, -7);
    EXPECT_EQ(found[0].DatabaseVersion, 1LL << 33);
    EXPECT_EQ(found[0].Reserved, 0);
    EXPECT_TRUE(db().GetNetFilterLog("http://Example.org/a").empty());
    EXPECT_TRUE(db().GetNetFilterLog("http://example.org/a/").empty());
    EXPECT_TRUE(db().HasNetFilterLog(log.Address, log.DatabaseVersion));
    EXPECT_FALSE(db().HasNetFilterLog(log.Address, std::int64_t{1}));
    // A second row under the same Id is refused, and the refusal is reported.
    EXPECT_THROW(db().InsertNetFilterLog(log), Sql::Error);
    EXPECT_EQ(db().GetNetFilterLogsPage(-1).size(), 1u);
    Raw().ExecuteNonQuery(
        u"INSERT INTO NetFilterLogs (Id, Address, IsSentToRemote) VALUES('n2', 'x', 2)");
    EXPECT_TRUE(db().GetNetFilterLog("x").at(0).IsSentToRemote);
    EXPECT_EQ(db().GetNetFilterLog("x").at(0).CreationTime, 0);
    db().DeleteNetFilterLog(u"n1");
    EXPECT_EQ(db().GetNetFilterLogsPage(0).size(), 1u);
    db().DeleteAllNetFilterLogs();
    db().DeleteAllNetFilterLogs();
    EXPECT_TRUE(db().GetNetFilterLogsPage(-1).empty());
}

}  // namespace
