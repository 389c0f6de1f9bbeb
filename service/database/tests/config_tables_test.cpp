// Settings, GlobalSettings, the SystemInfo single values and SuspiciousFiles.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "platform/testing/wait_until.h"
#include "support/database_fixture.h"
#include "timer_days.h"

namespace {

namespace Sql = Kestrin::Data::Sqlite;
using database_test::DatabaseTest;

using ConfigTablesTest = DatabaseTest;

TEST_F(ConfigTablesTest, SettingsKeepsOneRow) {
    Raw().ExecuteNonQuery(u"DELETE FROM Settings");
    EXPECT_EQ(db().GetVersion(), 0);
    EXPECT_EQ(db().GetProduct(), 0);
    db().SetVersion(3);
    EXPECT_EQ(Raw().ExecuteScalarInt32(
                  u"SELECT COUNT(*) FROM Settings WHERE Version=3 AND Product IS NULL"),
              1);
    db().SetVersion(4);
    db().SetProduct();
    EXPECT_EQ(db().SaveRemoteHost(R"({"remoteHostAddresses":[{"address":"h"}]})", u"secret"), 1u);
    EXPECT_EQ(Raw().ExecuteScalarInt32(u"SELECT COUNT(*) FROM Settings"), 1);
    EXPECT_EQ(db().GetVersion(), 4);
    EXPECT_EQ(db().GetProduct(), 0);
    EXPECT_EQ(Raw().ExecuteScalarString(u"SELECT RemoteHostAddresses FROM Settings"),
              uR"({"remoteHostAddresses":[{"address":"h"}]})");
}

TEST_F(ConfigTablesTest, GlobalSettingsAreKeyedExactly) {
    EXPECT_TRUE(db().GetGlobalSettings().empty());
    db().SetGlobalSetting(u"Pass", u"a");
    db().SetGlobalSetting(u"pass", u"b");
    db().SetGlobalSetting(u"pass", u"");
    std::vector<Velnor::Database::GlobalSetting> settings = db().GetGlobalSettings();
    ASSERT_EQ(settings.size(), 2u);
    EXPECT_EQ(settings[0].Key, u"Pass");
    EXPECT_EQ(settings[0].Value, u"a");
    EXPECT_EQ(settings[1].Key, u"pass");
    EXPECT_EQ(settings[1].Value, u"");
    EXPECT_EQ(settings[1].Id, 2);
    EXPECT_EQ(Raw().ExecuteScalarInt32(u"SELECT COUNT(*) FROM GlobalSettings WHERE Value IS NULL"),
              0);
}

TEST_F(ConfigTablesTest, SystemInfoSingleValuesWriteEveryRowAndReadTheFirst) {
    // Before the row exists the writes change nothing and the reads give the empty values.
    db().SetSuggestedAction(1);
    EXPECT_EQ(db().GetSuggestedAction(), 0);
    EXPECT_EQ(db().GetDeviceUniqueId(), u"");
    Raw().ExecuteNonQuery(u"INSERT INTO SystemInfo (DatabaseDate) VALUES(5000000000)");
    db().SetSuggestedAction(1);
    db().SetSuspiciousScanEnabled(true);
    db().SetArchiveScanEnabled(false);
    db().SetRealTimeScanActiveAtStart(true);
    db().SetDeviceUniqueId(u"dev");
    db().SetAutoUpdate(true, 3);
    db().SetMaxFileSizeToBeScanned(1LL << 40);
    db().SetFileTypesToBeScanned(u"EXE|DLL");
    EXPECT_EQ(db().GetSuggestedAction(), 1);
    EXPECT_TRUE(db().GetSuspiciousScanEnabled());
    EXPECT_FALSE(db().GetArchiveScanEnabled());
    EXPECT_TRUE(db().GetRealTimeScanActiveAtStart());
    EXPECT_EQ(db().GetDeviceUniqueId(), u"dev");
    EXPECT_EQ(db().GetAgentId(), u"");
    EXPECT_EQ(db().GetDatabaseDate(), 5000000000LL);
    db().SaveScanSettings(1, 0, true, true, u"");
    EXPECT_EQ(Raw().ExecuteScalarInt32(u"SELECT COUNT(*) FROM SystemInfo WHERE UpdatePeriod=1 AND "
                                       u"MaxFileSizeToBeScanned=0 AND "
                                       u"IsAutoUpdateEnable=1 AND IsRealTimeScanActiveAtStart=1 "
                                       u"AND FileTypesToBeScanned='' AND "
                                       u"IsScanAllRemovableDrivesEnabled=0"),
              1);
}

TEST_F(ConfigTablesTest, SuspiciousFilesLookUpByExactHash) {
    EXPECT_EQ(db().GetSuspiciousFileByHash(u"ab").Id, 0);
    db().InsertSuspiciousFile({0, u"ab", u"/one", u"first"});
    db().InsertSuspiciousFile({0, u"ab", u"/two", u"second"});
    Velnor::Database::SuspiciousFileRecord found = db().GetSuspiciousFileByHash(u"ab");
    EXPECT_EQ(found.Id, 1);
    EXPECT_EQ(found.FileName, u"/one");
    EXPECT_EQ(found.MalwareName, u"first");
    EXPECT_EQ(db().GetSuspiciousFileByHash(u"AB").FileHash, u"");
    {
        Velnor::Database::ServiceDatabase::WriteUnit unit(db());
        Velnor::Database::ServiceDatabase::UpdateSuspiciousFile({1, u"ab", u"/one", u"renamed"},
                                                                unit.GetConnection());
        Velnor::Database::ServiceDatabase::UpdateSuspiciousFile({0, u"zz", u"/x", u"none"},
                                                                unit.GetConnection());
    }
    EXPECT_EQ(db().GetSuspiciousFileByHash(u"ab").MalwareName, u"renamed");
    db().DeleteAllSuspiciousFiles();
    EXPECT_EQ(db().GetSuspiciousFileByHash(u"ab").FileHash, u"");
    db().InsertSuspiciousFile({0, u"cd", u"/three", u"third"});
    EXPECT_EQ(db().GetSuspiciousFileByHash(u"cd").Id, 3);  // ids are never reused
}

TEST(TimerDaysTest, DaysTextRoundTripsAndParsesLikeStrtol) {
    EXPECT_EQ(Velnor::Database::detail::JoinDays({1, 2, 7}), u"1,2,7");
    EXPECT_EQ(Velnor::Database::detail::JoinDays({}), u"");
    EXPECT_EQ(Velnor::Database::detail::JoinDays({-2}), u"-2");
    struct Case {
        std::u16string text;
        std::vector<std::int32_t> days;
    } cases[] = {
        {u"", {}},      {u"1,2,7", {1, 2, 7}}, {u"3,,5", {3, 5}},   {u"1,2,", {1, 2}},
        {u"a,4", {4}},  {u"99999999999", {}},  {u"-1", {-1}},       {u" 6", {6}},
        {u"12x", {12}}, {u"  7", {7}},         {u"2147483648", {}}, {u"-2147483648", {INT32_MIN}},
        {u"+3", {3}},
    };
    for (const Case& c : cases) EXPECT_EQ(Velnor::Database::detail::ParseDays(c.text), c.days);
}

TEST_F(ConfigTablesTest, ReadsFailWhenTheMainDatabaseIsMissingAndNeverCreateIt) {
    std::filesystem::remove(folder.Path() / "data" / "Velnor.db");
    EXPECT_THROW(db().GetVersion(), Sql::Error);
    EXPECT_THROW(db().SetVersion(1), Sql::Error);
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / "data" / "Velnor.db"));
    Velnor::Database::ServiceDatabase notStarted;
    EXPECT_THROW(notStarted.GetVersion(), Sql::Error);
}

// The connections are kept between operations, but never past the file they opened: a
// database removed or replaced under the service is seen as such by the next operation.
TEST_F(ConfigTablesTest, KeptConnectionsFollowTheFileAtThePath) {
    const std::filesystem::path main = folder.Path() / "data" / "Velnor.db";
    db().SetGlobalSetting(u"k", u"old");
    ASSERT_EQ(db().GetGlobalSettings().size(), 1u);

    // Replaced: a copy whose row differs takes the file's place.
    std::filesystem::copy_file(main, folder.Path() / "copy.db");
    {
        Sql::Connection copy(database_test::U16(folder.Path() / "copy.db"), Sql::kOpenReadWrite);
        copy.ExecuteNonQuery(u"UPDATE GlobalSettings SET Value='new'");
    }
    std::filesystem::rename(folder.Path() / "copy.db", main);
    EXPECT_EQ(db().GetGlobalSettings().at(0).Value, u"new");
    db().SetGlobalSetting(u"k", u"newer");
    EXPECT_EQ(Raw().ExecuteScalarString(u"SELECT Value FROM GlobalSettings"), u"newer");

    // Removed: reads and writes fail, and nothing creates the file again.
    std::filesystem::remove(main);
    EXPECT_THROW(db().GetGlobalSettings(), Sql::Error);
    EXPECT_THROW(db().SetGlobalSetting(u"k", u"lost"), Sql::Error);
    EXPECT_FALSE(std::filesystem::exists(main));
}

// The database date is read once and given again until the file changes: a write through
// this object is seen by the next read, one by any other connection (also a file put in
// its place, also in WAL mode) once the kernel has told of it.
TEST_F(ConfigTablesTest, ARememberedDateFollowsEveryChange) {
    const std::filesystem::path main = folder.Path() / "data" / "Velnor.db";
    const auto seen = [&](std::int64_t date) {
        return testing_support::WaitUntil([&] { return db().GetDatabaseDate() == date; },
                                          std::chrono::seconds(10), std::chrono::milliseconds(1));
    };
    Raw().ExecuteNonQuery(u"INSERT INTO SystemInfo (DatabaseDate) VALUES(100)");
    EXPECT_EQ(db().GetDatabaseDate(), 100);
    EXPECT_EQ(db().GetDatabaseDate(), 100);

    ServiceSystemInfoRequest update;
    update.DatabaseDate = 200;
    db().SetUpdateInfo(update);  // through this object
    EXPECT_EQ(db().GetDatabaseDate(), 200);

    std::filesystem::copy_file(main, folder.Path() / "copy.db");
    Raw().ExecuteNonQuery(u"UPDATE SystemInfo SET DatabaseDate=300");  // another connection
    EXPECT_TRUE(seen(300));
    {
        Sql::Connection copy(database_test::U16(folder.Path() / "copy.db"), Sql::kOpenReadWrite);
        copy.ExecuteNonQuery(u"UPDATE SystemInfo SET DatabaseDate=400");
    }
    std::filesystem::rename(folder.Path() / "copy.db", main);
    EXPECT_TRUE(seen(400));

    ASSERT_EQ(Raw().ExecuteScalarString(u"PRAGMA journal_mode=WAL"), u"wal");
    EXPECT_TRUE(seen(400));
    Sql::Connection writer = Raw();
    writer.ExecuteNonQuery(u"UPDATE SystemInfo SET DatabaseDate=500");
    EXPECT_TRUE(seen(500));
}

// A unit that fails inside its own transaction leaves nothing of it behind, and the next
// unit starts clean on the kept connection.
TEST_F(ConfigTablesTest, AUnitLeftInsideATransactionIsRolledBack) {
    try {
        Velnor::Database::ServiceDatabase::WriteUnit unit(db());
        unit.GetConnection().ExecuteNonQuery(u"BEGIN");
        Velnor::Database::ServiceDatabase::SaveGlobalSetting(unit.GetConnection(), u"half",
                                                             u"done");
        // Nested operations share the unit's connection and its transaction.
        db().SetGlobalSetting(u"inner", u"write");
        throw std::runtime_error("failed before COMMIT");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(db().GetGlobalSettings().empty());
    db().SetGlobalSetting(u"after", u"1");
    EXPECT_EQ(Raw().ExecuteScalarInt32(u"SELECT COUNT(*) FROM GlobalSettings"), 1);
}

TEST_F(ConfigTablesTest, AWriteBlockedByAnotherConnectionRaisesAfterTheBusyTimeOut) {
    Sql::Connection holder = Raw();
    holder.ExecuteNonQuery(u"BEGIN EXCLUSIVE");
    try {
        db().SetGlobalSetting(u"k", u"v");
        FAIL() << "a blocked write must raise";
    } catch (const Sql::Error& e) {
        EXPECT_EQ(e.ResultCode(), 5 /* SQLITE_BUSY */);
    }
    holder.ExecuteNonQuery(u"ROLLBACK");
    // The failed operation left its lock and its connection.
    db().SetGlobalSetting(u"k", u"v");
    EXPECT_EQ(db().GetGlobalSettings().size(), 1u);
}

}  // namespace
