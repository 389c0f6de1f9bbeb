// The record of real-time detections over a real database: repeats of one file folded into
// one row and one group of lines, a quarantine never folded, each owner's lines within its
// budget a minute and its rows within its own bound.
#include "detection_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/testing/temp_folder.h"
#include "platform/text.h"
#include "velnor/database/init_database.h"
#include "velnor/judging/detection_row.h"

namespace {

using namespace Velnor::Threats;

constexpr const char16_t* kMd5 = u"44d88612fea8a8f36de82e1278abb02f";

class DetectionRecordsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        InitDatabase(database_, Velnor::Database::DatabasePaths::In(folder_.WidePath()), nullptr);
        database_.InitScanLogs();
    }
    // Detection of `path` (of uid `owner`) with the outcome `taken`.
    void Detect(DetectionRecords& records, const std::u16string& path, uint32_t owner,
                ActionTaken taken, int64_t at = 1000) {
        ScanLogDetail row =
            Velnor::Judging::InfectedFileRow(1, path, u"EICAR", int32_t(taken), u"", kMd5, 68, 2);
        row.CreationTime = at;
        records.Record(row, owner, taken, "open refused",
                       {"found " + platform::ToUtf8(path), "acted"});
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

// One owner's flood of detections at new paths: its first writings of the minute whole, the
// rest (quarantines and later lines too) one count; root's lines whole all along.
TEST_F(DetectionRecordsTest, EachOwnersLinesStayWithinItsBudgetAMinute) {
    {
        DetectionRecords records = MakeRecords();
        for (int i = 0; i < 12; ++i)
            Detect(records, u"/u/" + platform::FromUtf8(std::to_string(i)), 1000,
                   ActionTaken::None);
        Detect(records, u"/u/q", 1000, ActionTaken::Quarantined);
        records.Later(1000, u"/u/0", "deleted /u/0");
        Detect(records, u"/root-file", 0, ActionTaken::Quarantined);
        records.Later(0, u"/root-file", "deleted /root-file");
        ASSERT_EQ(lines_.size(), 23u);
        EXPECT_EQ(lines_[18], "found /u/9");
        EXPECT_EQ(std::vector<std::string>(lines_.begin() + 20, lines_.end()),
                  (std::vector<std::string>{"found /root-file", "acted", "deleted /root-file"}));
        // Every detection has its row.
        EXPECT_EQ(Rows().size(), 14u);
    }
    // Told as the record goes (the service's stop).
    ASSERT_EQ(lines_.size(), 24u);
    EXPECT_EQ(
        lines_[23].rfind("Detections in files of uid 1000: 7 more lines about 4 paths since ", 0),
        0u)
        << lines_[23];
}

TEST_F(DetectionRecordsTest, EachOwnersRowsStayWithinItsBound) {
    DetectionRecords records = MakeRecords(2);
    Detect(records, u"/root-file", 0, ActionTaken::None);
    for (const char16_t* path : {u"/u/a", u"/u/b", u"/u/c", u"/u/d"})
        Detect(records, path, 1000, ActionTaken::None);
    std::vector<std::u16string> left;
    for (const ScanLogDetail& row : Rows()) left.push_back(row.FileName);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::u16string>{u"/root-file", u"/u/c", u"/u/d"}));
}

}  // namespace
