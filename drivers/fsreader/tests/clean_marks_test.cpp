// The clean marks' rules against a kernel of the test's own: a mark is set only on a settled
// state of the very content judged, only while a lease of the reader's holds it (root's
// files too: a chown or a chmod tells the mark nothing, a writer's open breaks the lease),
// and never on an overlay's file; a lease's break, lost breaks or an infected verdict drop
// mark and record before anyone goes on; a mark placed outside the reader's lock is kept
// only where nothing went meanwhile.
#include "clean_marks.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "support/fake_kernel.h"

namespace {

using namespace fsreader;
using fsreader_testing::FakeKernel;

constexpr uint32_t kRootOnly = 0100644, kOthersWrite = 0100666;

FileFacts File(uint64_t inode, uint32_t owner = 0, uint32_t mode = kRootOnly, bool settled = true) {
    FileFacts facts;
    facts.regular = true;
    facts.key = {7, inode};
    facts.stamp = {100, 5, 100, 5, 4096};
    facts.settled = settled;
    facts.owner = owner;
    facts.mode = mode;
    return facts;
}

class CleanMarksTest : public ::testing::Test {
  protected:
    static constexpr CleanMarksLimits kLimits{64, 8};
    CleanMarksTest() : marks_(kernel_, kLimits) {}

    // The file is judged clean on a descriptor of its own, from the moment its judging
    // began; whether a record stands for it after.
    bool JudgedClean(const FileFacts& facts, fsprotocol::Group group = fsprotocol::Group::Main) {
        const int fd = kernel_.Open(facts);
        const bool unwritten = marks_.Judging(group, fd, facts);
        marks_.Mark(group, fd, facts, unwritten);
        return marks_.IsClean(facts.key, facts.stamp);
    }

    FakeKernel kernel_;
    CleanMarks marks_;
};

TEST_F(CleanMarksTest, AMarkStandsOnlyForASettledStateOfTheContentJudged) {
    struct Case {
        const char* what;
        bool settled;
        bool writeRacesMark;
        bool marked;
    } cases[] = {
        {"settled and unchanged", true, false, true},
        // A change could still carry the same times: nothing is kept.
        {"not settled", false, false, false},
        // Written while the mark was being set: the mark goes again.
        {"changed meanwhile", true, true, false},
    };
    uint64_t inode = 10;
    for (const Case& c : cases) {
        kernel_.writeRacesMark = c.writeRacesMark;
        const FileFacts file = File(++inode, 0, kRootOnly, c.settled);
        EXPECT_EQ(JudgedClean(file), c.marked) << c.what;
        EXPECT_EQ(kernel_.marks.count(file.key), c.marked ? 1u : 0u) << c.what;
    }
}

TEST_F(CleanMarksTest, EveryMarkIsHeldByALeaseWhereNobodyCanWriteTheFileUnseen) {
    // When someone could write the file: never, from before its judging began and still at
    // the verdict, from before its judging began but gone by the verdict (what it wrote
    // through a mapping need not show in the file's times), or since its judging began.
    enum class Writer { None, Throughout, GoneByVerdict, SinceJudging };
    struct Case {
        const char* what;
        uint32_t owner, mode;
        Writer writer;
        fsprotocol::Group group;
        bool marked;
    } cases[] = {
        // Root's own writers are root's, but a chmod or a chown later would tell the mark
        // nothing: its lease breaks at the next writer's open whoever it is.
        {"root's alone", 0, kRootOnly, Writer::None, fsprotocol::Group::Main, true},
        {"root's alone, a writer has it", 0, kRootOnly, Writer::Throughout, fsprotocol::Group::Main,
         false},
        {"root's alone, a writer came", 0, kRootOnly, Writer::SinceJudging, fsprotocol::Group::Main,
         false},
        {"root's, others may write", 0, kOthersWrite, Writer::None, fsprotocol::Group::Main, true},
        {"a user's", 1000, kRootOnly, Writer::None, fsprotocol::Group::Main, true},
        {"a user's, a writer has it", 1000, kRootOnly, Writer::Throughout, fsprotocol::Group::Main,
         false},
        {"a user's, its writer left", 1000, kRootOnly, Writer::GoneByVerdict,
         fsprotocol::Group::Main, false},
        {"a user's, a writer came", 1000, kRootOnly, Writer::SinceJudging, fsprotocol::Group::Main,
         false},
        // An overlay's file can be written beneath it, unseen by any lease.
        {"root's alone, in an overlay", 0, kRootOnly, Writer::None, fsprotocol::Group::Overlay,
         false},
        {"a user's, in an overlay", 1000, kRootOnly, Writer::None, fsprotocol::Group::Overlay,
         false},
    };
    uint64_t inode = 100;
    for (const Case& c : cases) {
        const FileFacts file = File(++inode, c.owner, c.mode);
        const int fd = kernel_.Open(file);
        if (c.writer == Writer::Throughout || c.writer == Writer::GoneByVerdict) kernel_.writing.insert(file.key);
        const bool unwritten = marks_.Judging(c.group, fd, file);
        if (c.writer == Writer::GoneByVerdict) kernel_.writing.erase(file.key);
        if (c.writer == Writer::SinceJudging) kernel_.writing.insert(file.key);
        marks_.Mark(c.group, fd, file, unwritten);
        EXPECT_EQ(kernel_.marks.count(file.key), c.marked ? 1u : 0u) << c.what;
        EXPECT_EQ(kernel_.LeaseOn(file.key) >= 0, c.marked) << c.what;
        // No record without its mark: the next open is judged again.
        EXPECT_EQ(marks_.IsClean(file.key, file.stamp), c.marked) << c.what;
        kernel_.writing.erase(file.key);
    }
    // A file system without leases: no file is marked, root's neither.
    kernel_.leasesGranted = false;
    EXPECT_FALSE(JudgedClean(File(++inode, 1000)));
    EXPECT_FALSE(JudgedClean(File(++inode)));
}

TEST_F(CleanMarksTest, EachOwnerKeepsItsShareOfTheLeases) {
    // One user's files take every lease: another's file still keeps its mark, taking the
    // oldest lease of the one that holds the most.
    constexpr uint32_t kMany = 1000, kOther = 1001, kThird = 1002;
    for (uint64_t inode = 1; inode <= kLimits.maxLeases; ++inode) EXPECT_TRUE(JudgedClean(File(inode, kMany)));
    // Alone, an owner's share is every lease: its next file takes its own oldest lease, so
    // the files marked first do not hold them for good.
    EXPECT_TRUE(JudgedClean(File(99, kMany)));
    EXPECT_FALSE(marks_.IsClean(File(1).key, File(1).stamp));
    EXPECT_EQ(kernel_.leases.size(), kLimits.maxLeases);
    EXPECT_TRUE(JudgedClean(File(100, kOther)));
    EXPECT_TRUE(JudgedClean(File(101, kOther)));
    EXPECT_EQ(kernel_.leases.size(), kLimits.maxLeases);
    // The one that held the most gave its oldest.
    EXPECT_FALSE(marks_.IsClean(File(2).key, File(2).stamp));
    EXPECT_FALSE(marks_.IsClean(File(3).key, File(3).stamp));
    EXPECT_TRUE(marks_.IsClean(File(4).key, File(4).stamp));
    EXPECT_TRUE(marks_.IsClean(File(99).key, File(99).stamp));
    // Root's and a third user's files each get their share; an owner at its share costs
    // the others nothing.
    for (uint64_t inode = 200; inode < 204; ++inode) JudgedClean(File(inode, 0));
    EXPECT_TRUE(JudgedClean(File(300, kThird)));
    size_t others = 0;
    for (uint64_t inode : {100, 101, 300}) others += marks_.IsClean(File(inode).key, File(inode).stamp) ? 1 : 0;
    EXPECT_EQ(others, 3u);
    // With four owners holding leases, each keeps at most two of the eight: a third file
    // takes the owner's own oldest lease.
    EXPECT_TRUE(JudgedClean(File(102, kOther)));
    EXPECT_EQ(kernel_.leases.size(), kLimits.maxLeases);
    EXPECT_FALSE(marks_.IsClean(File(100).key, File(100).stamp));
    EXPECT_TRUE(marks_.IsClean(File(101).key, File(101).stamp));
    EXPECT_TRUE(marks_.IsClean(File(300).key, File(300).stamp));
}

TEST_F(CleanMarksTest, ALeaseBreakDropsTheMarkAndRecordBeforeTheWriterGoesOn) {
    // Root's file after a chmod that let others write it: the writer's open breaks its lease.
    const FileFacts chmodded = File(1), users = File(2, 1000), third = File(3);
    ASSERT_TRUE(JudgedClean(chmodded));
    ASSERT_TRUE(JudgedClean(users));
    ASSERT_TRUE(JudgedClean(third));
    marks_.LeaseBroken(kernel_.LeaseOn(chmodded.key));
    EXPECT_EQ(kernel_.marks.count(chmodded.key), 0u);
    EXPECT_EQ(kernel_.LeaseOn(chmodded.key), -1);
    EXPECT_EQ(kernel_.markedWhenLeaseEnded, std::vector<bool>{false});
    EXPECT_FALSE(marks_.IsClean(chmodded.key, chmodded.stamp));
    // A break under a number that holds no lease changes nothing.
    marks_.LeaseBroken(999);
    EXPECT_EQ(kernel_.marks.size(), 2u);
    // Breaks were lost: every mark goes.
    marks_.LeasesLost();
    EXPECT_TRUE(kernel_.marks.empty());
    EXPECT_TRUE(kernel_.leases.empty());
    EXPECT_FALSE(marks_.IsClean(third.key, third.stamp));
    // Every mark, lease and record goes at once.
    ASSERT_TRUE(JudgedClean(chmodded));
    marks_.Flush();
    EXPECT_TRUE(kernel_.marks.empty());
    EXPECT_TRUE(kernel_.leases.empty());
    for (bool marked : kernel_.markedWhenLeaseEnded) EXPECT_FALSE(marked);
}

TEST_F(CleanMarksTest, AtALeaseBreakTimeTooShortNoMarkStands) {
    // The daemon could not take a silent reader's groups back before the kernel gives its
    // leases away: the next mark to be placed is not, and those that stand go with their
    // records (the same state marked again, too); a file is judged at every open.
    const FileFacts first = File(1), second = File(2, 1000);
    ASSERT_TRUE(JudgedClean(first));
    ASSERT_TRUE(JudgedClean(second));
    kernel_.marksMayStand = false;
    kernel_.marks.clear();  // the daemon flushed the groups' marks; the records stand
    bool marked = true;
    EXPECT_FALSE(marks_.Plan(fsprotocol::Group::Main, kernel_.Open(first), first, true, &marked));
    EXPECT_FALSE(marked);
    EXPECT_TRUE(kernel_.leases.empty());
    EXPECT_EQ(marks_.Marks(), 0u);
    EXPECT_FALSE(marks_.IsClean(second.key, second.stamp));
    EXPECT_FALSE(JudgedClean(File(3)));
    EXPECT_TRUE(kernel_.marks.empty());
    // Once it is long enough again, files are marked again.
    kernel_.marksMayStand = true;
    EXPECT_TRUE(JudgedClean(first));
}

TEST_F(CleanMarksTest, AnInfectedVerdictDropsTheMarkAndRecordAtOnce) {
    const FileFacts file = File(1, 1000);
    ASSERT_TRUE(JudgedClean(file));
    marks_.Forget(kernel_.Open(file), file.key);
    EXPECT_TRUE(kernel_.marks.empty());
    EXPECT_TRUE(kernel_.leases.empty());
    EXPECT_FALSE(marks_.IsClean(file.key, file.stamp));
}

TEST_F(CleanMarksTest, AMarkPlacedOutsideTheLockIsKeptOnlyWhereNothingWentMeanwhile) {
    // The reader places a mark without its lock; an infected verdict (or a new signature
    // set), or a writer's open that breaks the new lease, may come between: the mark must
    // not outlive it.
    enum class Meanwhile { Nothing, Forgotten, LeaseBroken };
    uint64_t inode = 0;
    for (Meanwhile meanwhile : {Meanwhile::Nothing, Meanwhile::Forgotten, Meanwhile::LeaseBroken}) {
        const FileFacts file = File(++inode);
        const int fd = kernel_.Open(file);
        bool marked = false;
        const std::optional<CleanMarks::Pending> pending =
            marks_.Plan(fsprotocol::Group::Main, fd, file, true, &marked);
        ASSERT_TRUE(pending);
        platform::UniqueFd lease = marks_.Place(*pending, fd, file);
        ASSERT_TRUE(lease);
        if (meanwhile == Meanwhile::Forgotten) {
            marks_.Forget(kernel_.Open(file), file.key);
            kernel_.marks.insert(file.key);  // placed after the verdict's unmark
        }
        // The break came before the record stood: it found nothing to drop.
        if (meanwhile == Meanwhile::LeaseBroken) {
            kernel_.broken.insert(lease.Get());
            marks_.LeaseBroken(lease.Get());
        }
        const bool kept = meanwhile == Meanwhile::Nothing;
        EXPECT_EQ(marks_.Keep(*pending, fd, std::move(lease)), kept);
        EXPECT_EQ(kernel_.marks.count(file.key), kept ? 1u : 0u);
        EXPECT_EQ(marks_.IsClean(file.key, file.stamp), kept);
        EXPECT_EQ(kernel_.LeaseOn(file.key) >= 0, kept);
    }
}

}  // namespace
