// The pending cloud-check table: records by MD5 per task, the batch merge, and the end of a
// task by whichever party finishes last.
#include <gtest/gtest.h>

#include "velnor/judging/pending_cloud_checks.h"

namespace {

using Velnor::Judging::PendingCloudChecks;
using Velnor::Judging::PendingFile;

TEST(PendingCloudChecksTest, OneRecordPerMd5AndTheFirstTaskTakenFirst) {
    PendingCloudChecks table;
    table.Add(1, u"ABCDEF", u"/a", 10);
    table.Add(1, u"abcdef", u"/b", 20);
    const PendingFile third = table.Add(1, u"AbCdEf", u"/c", 30);
    EXPECT_EQ(third.paths, (std::vector<std::u16string>{u"/a", u"/b", u"/c"}));
    EXPECT_EQ(third.size, 10);

    std::vector<PendingFile> batch;
    PendingCloudChecks::TakeInto(batch, table.Add(1, u"0123", u"/d", 1));
    PendingCloudChecks::TakeInto(batch, third);
    PendingCloudChecks::TakeInto(batch, table.Add(1, u"0123", u"/e", 1));
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].paths, (std::vector<std::u16string>{u"/d", u"/e"}));

    table.Add(2, u"0123", u"/f", 1);
    auto [first, paths] = table.Take(u"0123", {});
    auto [second, rest] = table.Take(u"0123", {});
    EXPECT_NE(first, second);
    EXPECT_EQ(table.Take(u"0123", {}).first, 0u);
    EXPECT_EQ(table.Find(u"abcdef").second.size(), 3u);
}

TEST(PendingCloudChecksTest, TheLastPartyEndsTheTask) {
    PendingCloudChecks table;
    std::vector<std::pair<uint64_t, int32_t>> ended;
    auto end = [&](uint64_t id, int32_t type) { ended.emplace_back(id, type); };
    EXPECT_TRUE(table.EndReady(7));  // no entry
    table.Add(7, u"aa", u"/x", 1);
    table.Add(7, u"bb", u"/y", 1);
    EXPECT_FALSE(table.EndReady(7));
    table.SetState(7, 5, true);  // the walk finished first
    table.Take(u"aa", end);
    EXPECT_TRUE(ended.empty());
    table.Take(u"bb", end);
    EXPECT_EQ(ended, (std::vector<std::pair<uint64_t, int32_t>>{{7, 5}}));

    table.SetState(99, 1, true);  // no entry: nothing happens
    EXPECT_TRUE(table.EndReady(99));
}

}  // namespace
