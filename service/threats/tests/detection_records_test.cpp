// The record of real-time detections over a real database: repeats of one file folded into
// one row and one group of lines, a quarantine never folded, each user's lines within its
// budget a minute and its rows within its own bound: the user whose open or write found a
// detection, else the file's owner.
#include "detection_records.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/temp_folder.h"
#include "platform/text.h"
#include "velnor/database/init_database.h"
#include "velnor/judging/detection_row.h"
#include "velnor/sqlite/sqlite.h"

namespace {

using namespace Velnor::Threats;

constexpr const char16_t* kMd5 = u"44d88612fea8a8f36de82e1278abb02f";

class DetectionRecordsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        InitDatabase(database_, Velnor::Database::DatabasePaths::In(folder_.WidePath()), nullptr);
        database_.InitScanLogs();
    }
    // Detection of `path` (of uid `owner`, found by `finder`) with the outcome `taken`.
    void Detect(DetectionRecords& records, const std::u16string& path, uint32_t owner,
                ActionTaken taken, int64_t at = 1000, std::optional<Finder> finder = std::nullopt,
                const std::string& line = "") {
        ScanLogDetail row =
            Velnor::Judging::InfectedFileRow(1, path, u"EICAR", int32_t(taken), u"", kMd5, 68, 2);
        row.CreationTime = at;
        records.Record(row, DetectionRecords::WhoseOf(owner, finder), taken, "open refused",
                       {line.empty() ? "found " + platform::ToUtf8(path) : line, "acted"});
    }
    // Whom each row is counted against and whose file it was, by path.
    std::map<std::u16string, std::string> Whose() {
        std::map<std::u16string, std::string> whose;
        Velnor::Database::ServiceDatabase::WriteUnit unit(database_);
        for (const ScanLogDetail& row : Rows()) {
            Kestrin::Data::Sqlite::Command command(unit.GetConnection(),
                                                   u"SELECT Owner || ':' || IFNULL(FileUid, '-') "
                                                   u"FROM ScanLogDetails WHERE FileName=@name");
            command.AddParameterText(u"@name", row.FileName);
            whose[row.FileName] = platform::ToUtf8(command.ExecuteScalarString());
        }
        return whose;
    }
    std::vector<ScanLogDetail> Rows() { return database_.GetScanLogDetailsByTask(1, -1); }
    DetectionRecords MakeRecords(int32_t kept = 1000) {
        return DetectionRecords(database_, [this](std::string_view line) { lines_.emplace_back(line); },
                                [kept] { return kept; });
    }

    testing_support::TempFolder folder_;
    Velnor::Database::ServiceDatabase database_;
    std::vector<std::string> lines_;
};

TEST_F(DetectionRecordsTest, RepeatsOfOneFileAreOneRowWithTheLatestTimeAndOneGroupOfLines) {
    {
        DetectionRecords records = MakeRecords();
        for (int64_t at = 1000; at < 1005; ++at) Detect(records, u"/home/u/eicar", 1000, ActionTaken::None, at);
        // A quarantined file is its own item each time.
        Detect(records, u"/home/u/q", 1000, ActionTaken::Quarantined);
        Detect(records, u"/home/u/q", 1000, ActionTaken::Quarantined);
        const std::vector<ScanLogDetail> rows = Rows();
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0].FileName, u"/home/u/eicar");
        EXPECT_EQ(rows[0].CreationTime, 1004);
        EXPECT_EQ(lines_, (std::vector<std::string>{"found /home/u/eicar", "acted", "found /home/u/q", "acted",
                                                    "found /home/u/q", "acted"}));
        // The real-time log counts every detection.
        EXPECT_EQ(database_.GetRealTimeScanLog().InfectedObjectsCount, 7);
    }
    // The repeats left unsaid are counted as the record goes (the service's stop).
    ASSERT_EQ(lines_.size(), 8u);
    EXPECT_EQ(lines_[6].rfind("found /home/u/eicar (4 more since ", 0), 0u) << lines_[6];
    EXPECT_EQ(lines_[7].rfind("acted (4 more since ", 0), 0u) << lines_[7];
}

// One user's flood of detections at new paths of its own: its first writings of the minute
// whole, the rest (quarantines and later lines too) one count naming whose opens they were;
// root's refused open of one of that user's files, and another user's, whole all along.
TEST_F(DetectionRecordsTest, EachUsersLinesStayWithinItsBudgetAMinute) {
    const Finder user{1000, false}, root{0, false}, other{1001, false};
    {
        DetectionRecords records = MakeRecords();
        for (int i = 0; i < 12; ++i)
            Detect(records, u"/u/" + platform::FromUtf8(std::to_string(i)), 1000, ActionTaken::None,
                   1000, user);
        Detect(records, u"/u/q", 1000, ActionTaken::Quarantined, 1000, user);
        records.Later(DetectionRecords::WhoseOf(1000, user), u"/u/0", "deleted /u/0");
        Detect(records, u"/u/bait", 1000, ActionTaken::Quarantined, 1000, root,
               "root refused /u/bait");
        records.Later(DetectionRecords::WhoseOf(1000, root), u"/u/bait", "deleted /u/bait");
        Detect(records, u"/u/bait2", 1000, ActionTaken::None, 1000, other, "1001 refused /u/bait2");
        ASSERT_EQ(lines_.size(), 25u);
        EXPECT_EQ(lines_[18], "found /u/9");
        EXPECT_EQ(std::vector<std::string>(lines_.begin() + 20, lines_.end()),
                  (std::vector<std::string>{"root refused /u/bait", "acted", "deleted /u/bait",
                                            "1001 refused /u/bait2", "acted"}));
        // Every detection has its row.
        EXPECT_EQ(Rows().size(), 15u);
    }
    // Told as the record goes (the service's stop).
    ASSERT_EQ(lines_.size(), 26u);
    EXPECT_EQ(lines_[25].rfind(
                  "Detections in files opened by uid 1000: 7 more lines about 4 paths since ", 0),
              0u)
        << lines_[25];
}

// Each user keeps its newest rows within the bound: the rows of what its opens and writes
// found, or of its files where no one is known to have found them; a flood of one user's
// pushes out none of root's or another user's refused opens of that user's files.
TEST_F(DetectionRecordsTest, EachUsersRowsStayWithinItsBound) {
    DetectionRecords records = MakeRecords(2);
    Detect(records, u"/root-file", 0, ActionTaken::None);
    Detect(records, u"/u/bait", 1000, ActionTaken::None, 1000, Finder{0, false});
    Detect(records, u"/u/written", 1000, ActionTaken::None, 1000, Finder{1001, true});
    for (const char16_t* path : {u"/u/a", u"/u/b", u"/u/c", u"/u/d"})
        Detect(records, path, 1000, ActionTaken::None, 1000, Finder{1000, false});
    EXPECT_EQ(Whose(), (std::map<std::u16string, std::string>{{u"/root-file", "0:0"},
                                                              {u"/u/bait", "0:1000"},
                                                              {u"/u/written", "1001:1000"},
                                                              {u"/u/c", "1000:1000"},
                                                              {u"/u/d", "1000:1000"}}));
}

// Repeats are folded per user: root's refused open of a file whose owner opens it again and
// again is a row and lines of its own, never one more of the owner's repeats.
TEST_F(DetectionRecordsTest, AnotherUsersDetectionIsNotFoldedIntoTheOwnersRepeats) {
    DetectionRecords records = MakeRecords();
    for (int64_t at = 1000; at < 1003; ++at)
        Detect(records, u"/u/touched", 1000, ActionTaken::None, at, Finder{1000, false},
               "the owner's open");
    Detect(records, u"/u/touched", 1000, ActionTaken::None, 1003, Finder{0, false}, "root's open");
    EXPECT_EQ(lines_,
              (std::vector<std::string>{"the owner's open", "acted", "root's open", "acted"}));
    EXPECT_EQ(Rows().size(), 2u);
}

}  // namespace
