// The table type of the verdict caches and its ".vxc" file: exact bytes written, the
// table's slot rules, and every kind of damaged file loading as an empty table.
#include "velnor/verdictfiles/cache_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "platform/event_log.h"
#include "platform/testing/temp_folder.h"
#include "support/fixture_bytes.h"

namespace Velnor::VerdictFiles {
namespace {

using testing_support::TempFolder;
using namespace fixture;

constexpr GUID kGuid = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
constexpr int64_t kOneDayAfter1970 = 116444736000000000 + 864000000000;

using SmallTable = ScanCacheFile<5, 32>;

SmallTable::Key KeyOf(uint8_t b) {
    SmallTable::Key key{};
    key[31] = b;
    return key;
}

void Store(SmallTable& table, uint8_t keyByte, uint8_t code) {
    std::unique_lock<std::shared_mutex> lock(table.Mutex());
    const uint32_t slot = table.FindOrAllocate(KeyOf(keyByte)).first;
    table.SetField(slot, kCodeOffset, &code, 1);
}

// Everything the log receives while it lives.
struct LogLines {
    LogLines() {
        platform::eventlog::SetObserver(
            [this](std::string_view, platform::eventlog::Level, std::string_view text) {
                lines.emplace_back(text);
            });
    }
    ~LogLines() { platform::eventlog::SetObserver({}); }
    std::vector<std::string> lines;
};

TEST(CacheTable, StampIsMinusTheSecondsSince1970) {
    EXPECT_EQ(StampOf(kOneDayAfter1970), -86400);
    EXPECT_EQ(StampOf(kOneDayAfter1970 + 9999999), -86400);  // truncated toward zero
    EXPECT_EQ(GetTableFileName("/var/cache", kGuid),
              "/var/cache/01020304-0506-0708-090a-0b0c0d0e0f10.vxc");
}

TEST(CacheTable, SavedFileHasTheLayoutByteForByte) {
    TempFolder dir;
    const std::string path = dir.Join("t.vxc");
    SmallTable table(path, kGuid, [] { return kOneDayAfter1970; });
    Store(table, 0xA1, 3);
    Store(table, 0xA2, 4);
    Store(table, 0xA3, 6);
    {
        std::unique_lock<std::shared_mutex> lock(table.Mutex());
        ASSERT_TRUE(table.Erase(KeyOf(0xA2)));
    }
    EXPECT_EQ(table.Save(), 3u);

    const std::string stamp = "80aefeff";  // -86400
    std::string expected = "564c4e5343444201" "0403020106050807090a0b0c0d0e0f10" "20"
                           "03000000" "01000000";
    expected += "03" + stamp + "04" + stamp + "06" + stamp;
    expected += std::string(62, '0') + "a1" + "00000000";
    expected += std::string(62, '0') + "a3" + "02000000";
    expected += "01000000";
    EXPECT_EQ(ToHex(ReadFile(path)), expected);

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The fixture loads back into the same table.
    SmallTable loaded(path, kGuid, [] { return kOneDayAfter1970; });
    ASSERT_TRUE(loaded.Load());
    std::shared_lock<std::shared_mutex> lock(loaded.Mutex());
    EXPECT_EQ(loaded.SlotCount(), 3u);
    EXPECT_EQ(loaded.FreeQueue(), std::vector<uint32_t>{1});
    ASSERT_EQ(loaded.Find(KeyOf(0xA3)), 2u);
    EXPECT_EQ(loaded.Read(2)[0], 6);
    EXPECT_FALSE(loaded.Find(KeyOf(0xA2)));
    EXPECT_TRUE(loaded.IsSaved(0));
}

TEST(CacheTable, SlotsAreReusedInTheOrderTheyWereFreed) {
    TempFolder dir;
    SmallTable table(dir.Join("t.vxc"), kGuid, [] { return kOneDayAfter1970; });
    std::unique_lock<std::shared_mutex> lock(table.Mutex());
    for (uint8_t k = 1; k <= 4; ++k) table.FindOrAllocate(KeyOf(k));
    table.Erase(KeyOf(3));
    table.Erase(KeyOf(1));
    table.Erase(KeyOf(4));
    EXPECT_EQ(table.FindOrAllocate(KeyOf(7)), std::make_pair(2u, false));
    EXPECT_EQ(table.FindOrAllocate(KeyOf(8)), std::make_pair(0u, false));
    EXPECT_EQ(table.FindOrAllocate(KeyOf(9)), std::make_pair(3u, false));
    EXPECT_EQ(table.FindOrAllocate(KeyOf(10)), std::make_pair(4u, false));
    EXPECT_EQ(table.FindOrAllocate(KeyOf(8)), std::make_pair(0u, true));
}

TEST(CacheTable, StoringTheSameValueChangesNothing) {
    TempFolder dir;
    int64_t now = kOneDayAfter1970;
    SmallTable table(dir.Join("t.vxc"), kGuid, [&] { return now; });
    Store(table, 1, 3);
    table.Save();
    now += 50 * 10000000LL;
    Store(table, 1, 3);
    std::shared_lock<std::shared_mutex> lock(table.Mutex());
    EXPECT_TRUE(table.IsSaved(0));
    EXPECT_EQ(ToHex({table.Read(0).begin(), table.Read(0).end()}), "0380aefeff");
}

TEST(CacheTable, FailedSaveKeepsTheChangesForTheNextSave) {
    TempFolder dir;
    dir.WriteFile("blocker", "x");
    LogLines log;
    SmallTable table(dir.Join("blocker/t.vxc"), kGuid, [] { return kOneDayAfter1970; });
    Store(table, 1, 3);
    EXPECT_EQ(table.Save(), 0u);
    {
        std::shared_lock<std::shared_mutex> lock(table.Mutex());
        EXPECT_FALSE(table.IsSaved(0));
    }
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("could not be saved"), std::string::npos);
}

// Fixture: two live records (slots 0 and 2) and one free slot (1).
std::vector<uint8_t> GoodFile() {
    return FromHex("564c4e5343444201" "0403020106050807090a0b0c0d0e0f10" "20" "03000000"
                   "01000000" "0380aefeff" "0480aefeff" "0680aefeff" +
                   std::string(62, '0') + "a1" + "00000000" + std::string(62, '0') + "a3" +
                   "02000000" + "01000000");
}

struct Damage {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> apply;
    bool loads;
};

TEST(CacheTable, DamagedFilesLoadAsEmptyTablesWithALogLine) {
    const size_t index = 33 + 3 * 5;
    const Damage cases[] = {
        {"intact", [](auto&) {}, true},
        {"trailing bytes ignored", [](auto& b) { b.push_back(0xEE); }, true},
        {"empty file", [](auto& b) { b.clear(); }, false},
        {"short header", [](auto& b) { b.resize(32); }, false},
        {"wrong magic", [](auto& b) { b[7] = 2; }, false},
        {"another table's GUID", [](auto& b) { b[8] ^= 1; }, false},
        {"another key size", [](auto& b) { b[24] = 16; }, false},
        {"more free than slots", [](auto& b) { b[29] = 4; }, false},
        {"one byte short", [](auto& b) { b.pop_back(); }, false},
        {"huge slot count", [](auto& b) { b[25] = b[26] = b[27] = b[28] = 0xFF; }, false},
        {"index slot outside", [&](auto& b) { b[index + 32] = 3; }, false},
        {"slot both live and free", [](auto& b) { b[b.size() - 4] = 2; }, false},
        {"slot listed twice", [&](auto& b) { b[index + 36 + 32] = 0; }, false},
        {"key listed twice", [&](auto& b) { b[index + 36 + 31] = 0xA1; }, false},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        std::vector<uint8_t> bytes = GoodFile();
        c.apply(bytes);
        WriteFile(dir.Join("t.vxc"), bytes);
        LogLines log;
        SmallTable table(dir.Join("t.vxc"), kGuid, [] { return kOneDayAfter1970; });
        EXPECT_EQ(table.Load(), c.loads);
        std::shared_lock<std::shared_mutex> lock(table.Mutex());
        EXPECT_EQ(table.LiveCount(), c.loads ? 2u : 0u);
        EXPECT_EQ(table.SlotCount(), c.loads ? 3u : 0u);
        EXPECT_EQ(log.lines.size(), c.loads ? 0u : 1u);
    }
}

TEST(CacheTable, DamagedFileIsReplacedByTheNextSave) {
    TempFolder dir;
    WriteFile(dir.Join("t.vxc"), FromHex("564c4e53"));
    SmallTable table(dir.Join("t.vxc"), kGuid, [] { return kOneDayAfter1970; });
    EXPECT_FALSE(table.Load());
    EXPECT_EQ(table.Save(), 0u);
    EXPECT_EQ(ToHex(ReadFile(dir.Join("t.vxc"))),
              "564c4e5343444201" "0403020106050807090a0b0c0d0e0f10" "20" "00000000" "00000000");
    EXPECT_TRUE(table.Load());
}

TEST(CacheTable, MissingFileLoadsEmptyWithoutALogLine) {
    TempFolder dir;
    LogLines log;
    SmallTable table(dir.Join("none.vxc"), kGuid, [] { return kOneDayAfter1970; });
    EXPECT_FALSE(table.Load());
    EXPECT_TRUE(log.lines.empty());
    ::mkdir(dir.Join("folder.vxc").c_str(), 0700);
    SmallTable folder(dir.Join("folder.vxc"), kGuid, [] { return kOneDayAfter1970; });
    EXPECT_FALSE(folder.Load());
}

}  // namespace
}  // namespace Velnor::VerdictFiles
