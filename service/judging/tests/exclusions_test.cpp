// The exclusion list: its tests as tables of their edge cases (an administrator's rows by
// path and by content, a restore's only for its path holding its content), and its load
// from the stored WhiteList rows (removed rows left out, a failed read leaving the rows in
// force).
#include "velnor/judging/exclusions.h"

#include <gtest/gtest.h>

#include "platform/testing/temp_folder.h"
#include "platform/text.h"
#include "velnor/database/init_database.h"
#include "velnor/database/service_database.h"

namespace Velnor::Judging {
namespace {

constexpr ExclusionKind kRestored = ExclusionKind::RestoredFile;

TEST(Exclusions, ByPathAndByContent) {
    ExclusionList list;
    list.Replace({{u"/srv/tools/", 0, u""},
                  {u"/opt/app/run.exe", 0, u""},
                  {u"", 0, u""},
                  {u"", 1234, u"0CC175B9C0F1B6A831C399E269772661"},
                  {u"", 0, u"00000000000000000000000000000000"},
                  {u"/home/u/restored.bin", 10, u"900150983CD24FB0D6963F7D28E17F72", kRestored}});
    const struct {
        const char* name;
        const char16_t* path;
        bool excluded;
    } paths[] = {
        {"file under folder row", u"/srv/tools/a.exe", true},
        {"file deeper under folder row", u"/srv/tools/sub/b.dll", true},
        {"case differs", u"/srv/Tools/a.exe", false},
        {"neighbour folder", u"/srv/toolsX/a.exe", false},
        {"the folder without its separator", u"/srv/tools", false},
        {"file row exactly", u"/opt/app/run.exe", true},
        {"file row is no folder", u"/opt/app/run.exe/x", false},
        {"empty path", u"", false},
        {"a restore's path alone excludes nothing", u"/home/u/restored.bin", false},
    };
    for (const auto& c : paths) EXPECT_EQ(list.ExcludesPath(c.path), c.excluded) << c.name;
    const struct {
        const char* name;
        const char16_t* md5;
        int64_t size;
        bool excluded;
    } contents[] = {
        {"content matches", u"0CC175B9C0F1B6A831C399E269772661", 1234, true},
        {"content of another size", u"0CC175B9C0F1B6A831C399E269772661", 1235, false},
        {"content in other case", u"0cc175b9c0f1b6a831c399e269772661", 1234, false},
        {"size 0 never matches", u"00000000000000000000000000000000", 0, false},
        {"empty MD5 matches nothing", u"", 0, false},
        {"a restored content elsewhere", u"900150983CD24FB0D6963F7D28E17F72", 10, false},
    };
    for (const auto& c : contents) {
        EXPECT_EQ(list.ExcludesContent(c.md5, c.size), c.excluded) << c.name;
    }
    // A restore excludes its path only while the path holds the content restored.
    const struct {
        const char* name;
        const char16_t* path;
        int64_t size;
        const char16_t* md5;
        bool worthHashing;  // RestoredAt: a row names the path with this size
        bool excluded;
    } restored[] = {
        {"the path with its content", u"/home/u/restored.bin", 10,
         u"900150983CD24FB0D6963F7D28E17F72", true, true},
        {"another content at the path", u"/home/u/restored.bin", 10,
         u"0CC175B9C0F1B6A831C399E269772661", true, false},
        {"another size at the path", u"/home/u/restored.bin", 11,
         u"900150983CD24FB0D6963F7D28E17F72", false, false},
        {"the content at another path", u"/home/u/copy.bin", 10,
         u"900150983CD24FB0D6963F7D28E17F72", false, false},
        {"an administrator's content row is no restore", u"", 1234,
         u"0CC175B9C0F1B6A831C399E269772661", false, false},
    };
    for (const auto& c : restored) {
        EXPECT_EQ(list.RestoredAt(c.path, c.size), c.worthHashing) << c.name;
        EXPECT_EQ(list.ExcludesRestored(c.path, c.size, c.md5), c.excluded) << c.name;
    }
}

TEST(Exclusions, LoadTakesTheStoredRowsAndKeepsThemWhenTheReadFails) {
    testing_support::TempFolder data;
    Database::ServiceDatabase database;
    InitDatabase(database, Database::DatabasePaths::In(data.WidePath()), nullptr);
    WhiteListData folder;
    folder.FileName = u"/srv/tools/";
    WhiteListData file;
    file.FileName = u"/home/u/restored.bin";
    file.Size = 10;
    file.MD5Hash = u"0CC175B9C0F1B6A831C399E269772661";
    file.Kind = kExclusionOfRestoredFile;
    WhiteListData tool = file;
    tool.FileName = u"/opt/tool";
    tool.Size = 20;
    tool.MD5Hash = u"92EB5FFEE6AE2FEC3AD71C777531578F";
    tool.Kind = kExclusionOfPath;
    WhiteListData removed;
    removed.FileName = u"/gone/";
    database.AddWhiteListEntries({folder, file, tool, removed});
    {
        Database::ServiceDatabase::WriteUnit unit(database);
        unit.GetConnection().ExecuteNonQuery(
            u"UPDATE WhiteList SET IsRemoved = 1 WHERE FileName = '/gone/'");
    }

    ExclusionList list;
    const std::shared_ptr<const ExclusionList::Rows> before = list.Snapshot();
    list.Load(database);
    EXPECT_TRUE(list.ExcludesPath(u"/srv/tools/x"));
    // A restore's row: that path holding that content.
    EXPECT_FALSE(list.ExcludesPath(u"/home/u/restored.bin"));
    EXPECT_FALSE(list.ExcludesContent(u"0CC175B9C0F1B6A831C399E269772661", 10));
    EXPECT_TRUE(list.ExcludesRestored(u"/home/u/restored.bin", 10,
                                      u"0CC175B9C0F1B6A831C399E269772661"));
    // An administrator's file row: its path whatever it holds, and its content anywhere.
    EXPECT_TRUE(list.ExcludesPath(u"/opt/tool"));
    EXPECT_TRUE(list.ExcludesContent(u"92EB5FFEE6AE2FEC3AD71C777531578F", 20));
    EXPECT_FALSE(list.RestoredAt(u"/opt/tool", 20));
    EXPECT_FALSE(list.ExcludesPath(u"/gone/x"));
    // A snapshot taken before stays as it was.
    EXPECT_TRUE(before->empty());

    {
        Database::ServiceDatabase::WriteUnit unit(database);
        unit.GetConnection().ExecuteNonQuery(u"DROP TABLE WhiteList");
    }
    EXPECT_ANY_THROW(list.Load(database));
    EXPECT_TRUE(list.ExcludesPath(u"/srv/tools/x"));
}

}  // namespace
}  // namespace Velnor::Judging
