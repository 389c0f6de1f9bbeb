// Creation of the three databases and the migrations of the main database.
#include "schema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "platform/text.h"
#include "support/database_fixture.h"
#include "velnor/database/settings_password.h"

namespace {

using namespace database_test;
namespace Sql = Kestrin::Data::Sqlite;
namespace fs = std::filesystem;

const std::vector<std::string> kFinalMainSchema = {
    "Quarantine(Id TEXT NOT NULL, Name TEXT NOT NULL, Reason TEXT, Date INTEGER NOT NULL, Size "
    "INTEGER NOT "
    "NULL, IsSigned INTEGER, IsSentToRemote INTEGER DEFAULT 0, MD5Hash TEXT)",
    "Analysis(Id TEXT NOT NULL, FileName TEXT, Email TEXT, Symptoms TEXT, Description TEXT, Source "
    "TEXT, "
    "SiteAddress TEXT, WebSiteType INTEGER, ApplicationName TEXT, ApplicationGoal TEXT, Size "
    "INTEGER NOT NULL, "
    "Date INTEGER NOT NULL, AnalysisType INTEGER, AnalysisStatus INTEGER, AnalysisUniqueId TEXT)",
    "WhiteList(Id INTEGER PK, Size INTEGER NOT NULL, Date INTEGER NOT NULL, WayOfAdding INTEGER "
    "NOT NULL, "
    "FileName TEXT, MD5Hash TEXT, IsSentToRemote INTEGER DEFAULT 0, IsRemoved INTEGER DEFAULT 0, "
    "Kind INTEGER DEFAULT 0)",
    "DataShredder(Id TEXT NOT NULL PK, PathName TEXT NOT NULL, Status TEXT NOT NULL)",
    "RemovableDiskWhiteList(Id INTEGER PK, Date INTEGER NOT NULL, SerialNumber TEXT NOT NULL, "
    "VolumeGuidPath "
    "TEXT NOT NULL, DriveName TEXT)",
    "Account(Id INTEGER PK, Password TEXT NOT NULL)",
    "TimerDuty(Id INTEGER PK, ScanType INTEGER, TaskName TEXT, Work INTEGER, Location INTEGER, "
    "DateOfTask "
    "INTEGER, TimeOfTask INTEGER, IsNotWorking INTEGER, TaskRepeatValue TEXT, Days TEXT, "
    "TaskTimeInterval "
    "TEXT, RepeatedCount INTEGER, TaskId TEXT, Type INTEGER)",
    "SystemInfo(UpdateDate INTEGER, DatabaseDate INTEGER, ProgramDate INTEGER, BlackListVersion "
    "INTEGER, "
    "IsAutoUpdateEnable INTEGER, UpdatePeriod INTEGER, MaxFileSizeToBeScanned INTEGER, "
    "FileTypesToBeScanned "
    "TEXT, IsScanAllRemovableDrivesEnabled INTEGER, IsRealTimeScanActiveAtStart INTEGER, "
    "DeviceUniqueId TEXT, "
    "LastRemoteRequestTime INTEGER, LastRemoteWhitelistSyncTime INTEGER, "
    "SharedWhitelistLastModificationTime "
    "INTEGER, IsArchiveScanEnabled INTEGER, IsSuspiciousScanEnabled INTEGER, SecretId TEXT, "
    "SuggestedAction "
    "INTEGER, AgentId TEXT)",
    "ScanLogs(TaskId INTEGER, StartDate INTEGER, EndDate INTEGER, ScannedObjectsCount INTEGER, "
    "InfectedObjectsCount INTEGER, IsCompleted INTEGER, TaskName TEXT, ScanType INTEGER, Id TEXT, "
    "IsSentToRemote INTEGER, EndState INTEGER DEFAULT 0, LastRunningDate INTEGER DEFAULT 0)",
    "ScanLogDetails(Id INTEGER PK, FileName TEXT, MalwareName TEXT, QuarantineId TEXT, "
    "CreationTime INTEGER, "
    "Action INTEGER, TaskId INTEGER, UniqueId TEXT, IsSentToRemote INTEGER, Fingerprint TEXT, Size "
    "INTEGER, "
    "ScanResultCode INTEGER, ScanResult INTEGER, Owner INTEGER DEFAULT 0, FileUid INTEGER)",
    "SuspiciousFiles(Id INTEGER PK, FileName TEXT, MalwareName TEXT, FileHash TEXT)",
    "Settings(Version INTEGER, Product INTEGER, RemoteHostAddresses TEXT, RemoteSecretKey TEXT)",
    "SharedBlacklist(Id TEXT NOT NULL PK, Type INTEGER, Value TEXT)",
    "SharedWhitelist(Id TEXT NOT NULL PK, Type INTEGER, Value TEXT)",
    "NetFilterLogs(Id TEXT NOT NULL PK, Address TEXT, CreationTime INTEGER, IsSentToRemote "
    "INTEGER, "
    "ScanResultCode INTEGER, UrlScanResultCode INTEGER, DatabaseVersion INTEGER DEFAULT 0)",
    "GlobalSettings(Id INTEGER PK, Key TEXT, Value TEXT)",
    "InstalledApplications(Id TEXT NOT NULL PK, Name TEXT, Publisher TEXT, Version TEXT)",
    // Added step: a key of its own, so a task keeps every path.
    "TimerDutyCustomScan(PathId INTEGER PK, Id TEXT, FileName TEXT NOT NULL)",
    // Added step: whose tasks and quarantined items an ordinary user may list.
    "TaskOwners(TaskId INTEGER NOT NULL PK, Uid INTEGER NOT NULL)",
    "QuarantineOwners(Id TEXT NOT NULL PK, Uid INTEGER NOT NULL, FileUid INTEGER NOT NULL)",
    // Added step: who stored each scheduled task.
    "TimerDutyOwners(TaskId TEXT NOT NULL PK, Uid INTEGER NOT NULL, Gid INTEGER NOT NULL)",
};

class SchemaTest : public ::testing::Test {
  protected:
    Sql::Connection Open(const std::u16string& path) const {
        return Sql::Connection(path, Sql::kOpenReadWrite);
    }
    // A main database as an earlier release left it at `version`.
    Sql::Connection MakeAtVersion(std::int32_t version) {
        fs::create_directories(folder.Path() / "data");
        Sql::Connection c(context.paths.Main, Sql::kOpenReadWrite | Sql::kOpenCreate);
        Velnor::Database::schema::CreateMainTables(c);
        Velnor::Database::schema::UpgradeTo(c, nullptr, version);
        EXPECT_EQ(c.ExecuteScalarInt32(u"SELECT Version FROM Settings"), version);
        return c;
    }
    std::int32_t Version() {
        return Open(context.paths.Main).ExecuteScalarInt32(u"SELECT Version FROM Settings");
    }

    TempFolder folder;
    ServiceContextStandIn context{folder.Path() / "data"};
};

TEST_F(SchemaTest, EmptyDataFolderGetsTheFinalSchemaAndASecondStartChangesNothing) {
    context.InitDatabase();
    Sql::Connection main = Open(context.paths.Main);
    EXPECT_EQ(SchemaOf(main), kFinalMainSchema);
    EXPECT_EQ(main.ExecuteScalarInt32(u"SELECT COUNT(*) FROM Settings"), 1);
    EXPECT_EQ(main.ExecuteScalarInt32(u"SELECT Version FROM Settings"),
              Velnor::Database::kSchemaVersion);
    EXPECT_EQ(main.ExecuteScalarInt32(u"SELECT COUNT(*) FROM Settings WHERE Product=0 AND "
                                      u"RemoteHostAddresses IS NULL AND RemoteSecretKey IS NULL"),
              1);
    EXPECT_EQ(SchemaOf(Open(context.paths.Blacklist)),
              std::vector<std::string>{
                  "Domains(Id INTEGER PK, Url TEXT NOT NULL, Date INTEGER NOT NULL)"});
    EXPECT_EQ(SchemaOf(Open(context.paths.Cache)),
              std::vector<std::string>{
                  "CachedFiles(Id TEXT NOT NULL PK, FileName TEXT NOT NULL, Hash INTEGER "
                  "NOT NULL, ScanResult INTEGER, AccessCount INTEGER NOT NULL)"});
    EXPECT_EQ(context.database.Path(), context.paths.Main);

    struct stat st {};
    ASSERT_EQ(::stat((folder.Path() / "data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* file : {"Velnor.db", "Blacklist.db", "Cache.db"}) {
        ASSERT_EQ(::stat((folder.Path() / "data" / file).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }

    main.ExecuteNonQuery(
        u"INSERT INTO WhiteList (Size, Date, WayOfAdding, FileName) VALUES(1, 2, 3, '/a')");
    context.InitDatabase();
    EXPECT_EQ(SchemaOf(main), kFinalMainSchema);
    EXPECT_EQ(main.ExecuteScalarInt32(u"SELECT COUNT(*) FROM WhiteList"), 1);
    EXPECT_EQ(main.ExecuteScalarInt32(u"SELECT COUNT(*) FROM Settings"), 1);
}

TEST_F(SchemaTest, NetFilterLogsAreFoundByAddressThroughAnIndex) {
    context.InitDatabase();
    Sql::Connection main = Open(context.paths.Main);
    EXPECT_EQ(main.ExecuteScalarInt32(
                  u"SELECT COUNT(*) FROM pragma_index_list('NetFilterLogs') WHERE "
                  u"name='NetFilterLogsAddress'"),
              1);
    EXPECT_EQ(main.ExecuteScalarInt32(u"SELECT COUNT(*) FROM pragma_index_info("
                                      u"'NetFilterLogsAddress') WHERE name='Address'"),
              1);
}

TEST_F(SchemaTest, EveryEarlierVersionReachesTheFinalSchemaWithItsRows) {
    for (std::int32_t version = 0; version < Velnor::Database::kSchemaVersion; ++version) {
        SCOPED_TRACE("version " + std::to_string(version));
        fs::remove_all(folder.Path() / "data");
        {
            Sql::Connection c = MakeAtVersion(version);
            c.ExecuteNonQuery(
                u"INSERT INTO Quarantine (Id, Name, Reason, Date, Size, IsSigned) "
                u"VALUES('q', '/f', 'r', 5, 6, 1)");
            c.ExecuteNonQuery(
                u"INSERT INTO WhiteList (Size, Date, WayOfAdding, FileName) VALUES(1, 2, 3, '/w')");
            c.ExecuteNonQuery(
                u"INSERT INTO ScanLogs (TaskId, StartDate, ScanType) VALUES(7, 8, 1)");
            c.ExecuteNonQuery(
                u"INSERT INTO TimerDutyCustomScan (Id, FileName) VALUES('t1', '/p1'), ('t2', "
                u"'/p2')");
            if (version >= 7) {
                c.ExecuteNonQuery(
                    u"INSERT INTO NetFilterLogs (Id, Address) VALUES('n', 'example.org')");
            }
        }
        context.InitDatabase();
        Sql::Connection main = Open(context.paths.Main);
        EXPECT_EQ(SchemaOf(main), kFinalMainSchema);
        EXPECT_EQ(main.ExecuteScalarInt32(u"SELECT Version FROM Settings"),
                  Velnor::Database::kSchemaVersion);
        EXPECT_EQ(main.ExecuteScalarInt32(u"SELECT COUNT(*) FROM Settings"), 1);
        EXPECT_EQ(main.ExecuteScalarInt32(
                      u"SELECT COUNT(*) FROM Quarantine WHERE Id='q' AND Name='/f' AND "
                      u"Size=6 AND IsSentToRemote=0 AND MD5Hash IS NULL"),
                  1);
        EXPECT_EQ(main.ExecuteScalarInt32(u"SELECT COUNT(*) FROM WhiteList WHERE FileName='/w' AND "
                                          u"IsSentToRemote=0 AND IsRemoved=0 AND Kind=0"),
                  1);
        EXPECT_EQ(main.ExecuteScalarInt32(
                      u"SELECT COUNT(*) FROM ScanLogs WHERE TaskId=7 AND Id IS NULL AND EndState=0 AND "
                      u"LastRunningDate=0"),
                  1);
        EXPECT_EQ(main.ExecuteScalarString(
                      u"SELECT group_concat(Id || FileName) FROM TimerDutyCustomScan"),
                  u"t1/p1,t2/p2");
        if (version >= 7) {
            EXPECT_EQ(
                main.ExecuteScalarInt32(u"SELECT DatabaseVersion FROM NetFilterLogs WHERE Id='n'"),
                0);
            EXPECT_FALSE(
                main.ExecuteScalarBool(u"SELECT DatabaseVersion IS NULL FROM NetFilterLogs"));
        }
    }
}

TEST_F(SchemaTest, VersionsOutsideTheStepsAreLeftAlone) {
    for (std::int32_t stored : {-1, Velnor::Database::kSchemaVersion + 1, 99}) {
        fs::remove_all(folder.Path() / "data");
        MakeAtVersion(0).ExecuteNonQuery(
            u"INSERT INTO Settings (Version) VALUES(" +
            std::u16string(platform::FromUtf8(std::to_string(stored))) + u")");
        context.InitDatabase();
        EXPECT_EQ(Version(), stored);
        EXPECT_EQ(
            Open(context.paths.Main)
                .ExecuteScalarInt32(
                    u"SELECT COUNT(*) FROM pragma_table_info('Quarantine') WHERE name='MD5Hash'"),
            0);
    }
}

TEST_F(SchemaTest, AStepThatFailsHalfWayIsUndoneAndRedoneOnTheNextStart) {
    {
        // An index under the name of step 5's second table makes that statement fail after
        // the step's first column was added.
        Sql::Connection c = MakeAtVersion(5);
        c.ExecuteNonQuery(u"CREATE INDEX SharedBlacklist ON Settings(Version)");
    }
    EXPECT_THROW(context.InitDatabase(), Sql::Error);
    EXPECT_EQ(Version(), 5);
    EXPECT_EQ(Open(context.paths.Main)
                  .ExecuteScalarInt32(
                      u"SELECT COUNT(*) FROM pragma_table_info('SystemInfo') WHERE name='AgentId'"),
              0);
    Open(context.paths.Main).ExecuteNonQuery(u"DROP INDEX SharedBlacklist");
    context.InitDatabase();
    EXPECT_EQ(SchemaOf(Open(context.paths.Main)), kFinalMainSchema);
}

TEST_F(SchemaTest, ADatabaseLeftInTheMiddleOfAStepByAnEarlierReleaseCompletesIt) {
    // Earlier releases ran a step's statements one by one: this one stopped after the
    // first column of step 4.
    MakeAtVersion(4).ExecuteNonQuery(u"ALTER TABLE Analysis ADD COLUMN AnalysisStatus INTEGER");
    context.InitDatabase();
    EXPECT_EQ(SchemaOf(Open(context.paths.Main)), kFinalMainSchema);
}

TEST_F(SchemaTest, StepTenStoresTheFirstClearSettingsPasswordAsADigest) {
    struct Case {
        std::vector<std::pair<std::u16string, std::u16string>> rows;
        std::u16string password;  // empty: nothing is converted
    } cases[] = {
        {{{u"pass", std::u16string(u"1234\0\0", 6)}}, u"1234"},
        {{{u"Pass", u"1234"}}, u""},
        {{{u"pass", u""}}, u""},
        {{{u"other", u"x"}, {u"pass", u"first"}, {u"pass", u"second"}}, u"first"},
    };
    for (const Case& c : cases) {
        fs::remove_all(folder.Path() / "data");
        context.settingsPassword.clear();
        {
            Sql::Connection db = MakeAtVersion(10);
            for (const auto& [key, value] : c.rows) {
                Sql::Command(db, u"INSERT INTO GlobalSettings (Key, Value) VALUES(@k, @v)")
                    .AddParameterText(u"@k", key)
                    .AddParameterText(u"@v", value)
                    .ExecuteNonQuery();
            }
        }
        context.InitDatabase();
        std::vector<Velnor::Database::GlobalSetting> settings =
            context.database.GetGlobalSettings();
        ASSERT_EQ(settings.size(), c.rows.size());
        for (std::size_t i = 0; i < settings.size(); ++i) {
            bool converted = !c.password.empty() && settings[i].Key == u"pass" &&
                             settings[i].Value != c.rows[i].second;
            if (!converted) {
                EXPECT_EQ(settings[i].Value, c.rows[i].second);
                continue;
            }
            EXPECT_TRUE(Velnor::Database::SettingsPassword::Verify(c.password, settings[i].Value));
            EXPECT_EQ(context.settingsPassword, settings[i].Value);
        }
        EXPECT_EQ(context.settingsPassword.empty(), c.password.empty());
    }
}

TEST_F(SchemaTest, StoredExclusionsWithAContentBecomeARestoresKind) {
    // Before the kind was stored, restores and an administrator's file rows alike carried
    // an MD5: every row with one keeps its path and content only.
    // A file row without a content keeps no size for one; a folder keeps the size its
    // client gave.
    struct Row {
        const char16_t* name;
        const char16_t* md5;  // null: NULL
        int kind;
        int64_t size;
    } rows[] = {
        {u"/srv/restored.bin", u"0CC175B9C0F1B6A831C399E269772661", 1, 3},
        {u"/srv/tools/", u"", 0, 3},
        {u"/srv/absent", nullptr, 0, 0},
        {u"/srv/unread", u"", 0, 0},
    };
    {
        Sql::Connection c = MakeAtVersion(16);
        for (const Row& row : rows) {
            Sql::Command insert(c, u"INSERT INTO WhiteList (Size, Date, WayOfAdding, FileName, "
                                   u"MD5Hash) VALUES(3, 4, 2, @name, @md5)");
            insert.AddParameterText(u"@name", row.name);
            if (row.md5) insert.AddParameterText(u"@md5", row.md5);  // unnamed: NULL
            insert.ExecuteNonQuery();
        }
    }
    context.InitDatabase();
    const std::vector<WhiteListData> stored = context.database.GetWhiteList();
    ASSERT_EQ(stored.size(), std::size(rows));
    for (size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(stored[i].FileName, rows[i].name);
        EXPECT_EQ(stored[i].Kind, rows[i].kind) << platform::ToUtf8(stored[i].FileName);
        EXPECT_EQ(stored[i].Size, rows[i].size) << platform::ToUtf8(stored[i].FileName);
        EXPECT_EQ(stored[i].WayOfAdding, 2);
    }
    // Rows added from now on keep the kind they are given.
    WhiteListData restored = stored[0];
    restored.FileName = u"/srv/again.bin";
    restored.Kind = 1;
    context.database.AddWhiteListEntry(restored);
    EXPECT_EQ(context.database.GetWhiteList().back().Kind, 1);
}

// Detail rows stored before their owner was are their task's owner's, else root's (the
// real-time log's among them), each user's kept within its own bound from then on.
TEST_F(SchemaTest, StoredDetailRowsBecomeTheirTasksOwners) {
    {
        Sql::Connection c = MakeAtVersion(17);
        c.ExecuteNonQuery(u"INSERT INTO TaskOwners (TaskId, Uid) VALUES(7, 1000)");
        for (int task : {7, 8, 1}) {
            Sql::Command(c, u"INSERT INTO ScanLogDetails (TaskId, FileName) VALUES(@task, '/f')")
                .AddParameterInt64(u"@task", task)
                .ExecuteNonQuery();
        }
    }
    context.InitDatabase();
    Sql::Connection main = Open(context.paths.Main);
    EXPECT_EQ(main.ExecuteScalarString(u"SELECT group_concat(TaskId || ':' || Owner, ' ') FROM "
                                       u"(SELECT TaskId, Owner FROM ScanLogDetails ORDER BY Id)"),
              u"7:1000 8:0 1:0");
    EXPECT_EQ(main.ExecuteScalarInt32(u"SELECT COUNT(*) FROM pragma_index_list('ScanLogDetails') "
                                      u"WHERE name='ScanLogDetailsTaskOwner'"),
              1);
}

// Real-time rows stored before a row kept the detected file's owner were counted against
// that owner: it becomes their file's owner too. A scan's row has none.
TEST_F(SchemaTest, StoredRealTimeRowsKeepTheirOwnerAsTheFilesOwner) {
    {
        Sql::Connection c = MakeAtVersion(19);
        c.ExecuteNonQuery(u"INSERT INTO ScanLogs (TaskId, ScanType) VALUES(1, 2), (7, 1)");
        c.ExecuteNonQuery(
            u"INSERT INTO ScanLogDetails (TaskId, FileName, Owner) VALUES(1, '/f', 1000), "
            u"(7, '/g', 1001), (1, '/h', 0)");
    }
    context.InitDatabase();
    EXPECT_EQ(
        Open(context.paths.Main)
            .ExecuteScalarString(
                u"SELECT group_concat(FileName || ':' || Owner || ':' || "
                u"IFNULL(FileUid, '-'), ' ') FROM (SELECT * FROM ScanLogDetails ORDER BY Id)"),
        u"/f:1000:1000 /g:1001:- /h:0:0");
}

TEST_F(SchemaTest, CustomScanPathsOfOneTaskAllSurviveTheNewKey) {
    MakeAtVersion(12).ExecuteNonQuery(
        u"INSERT INTO TimerDutyCustomScan (Id, FileName) VALUES('t', '/one')");
    context.InitDatabase();
    Sql::Connection main = Open(context.paths.Main);
    main.ExecuteNonQuery(u"INSERT INTO TimerDutyCustomScan (Id, FileName) VALUES('t', '/two')");
    EXPECT_EQ(main.ExecuteScalarString(
                  u"SELECT group_concat(FileName) FROM TimerDutyCustomScan WHERE Id='t'"),
              u"/one,/two");
}

}  // namespace
