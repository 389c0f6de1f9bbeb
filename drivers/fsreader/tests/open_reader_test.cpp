// The open reader's rules against a kernel held in memory (support/fake_groups.h), so that
// they run without root: the first look, opens that join a judgement and the turns of
// other users, each open's own time-out, the bound on the opens held and the read past it
// for the process's own, the answers the kernel refuses, the clean marks and their lease
// breaks, close scans, and Close answering every open held once.
#include "fsreader/open_reader.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/testing/wait_until.h"
#include "support/fake_groups.h"

namespace {

using namespace std::chrono_literals;
using fsprotocol::Group;
using fsprotocol::Verdict;
using fsreader::FileFacts;
using fsreader::FileKey;
using fsreader::OpenReader;
using fsreader_testing::FakeGroups;
using Answered = OpenReader::Answered;
using Drained = OpenReader::Drained;

// The reader's own process, and openers of two users.
constexpr pid_t kSelf = 50;
constexpr pid_t kAlice = 201, kAliceToo = 202, kBob = 301;
constexpr uid_t kAliceUser = 1000, kBobUser = 2000;

FileFacts File(uint64_t inode, uint64_t size = 4096, bool regular = true) {
    FileFacts facts;
    facts.regular = regular;
    facts.key = {7, inode};
    facts.stamp = {100, 5, 100, 5, size};
    facts.settled = true;
    facts.owner = 0;
    facts.mode = 0100644;
    return facts;
}

class OpenReaderTest : public ::testing::Test {
  protected:
    void SetUp() override { Make({}); }

    void Make(fsreader::OpenReaderOptions options, bool overlays = true) {
        reader_.reset();
        auto kernel = std::make_unique<FakeGroups>(overlays);
        kernel_ = kernel.get();
        kernel_->SetUser(kAlice, kAliceUser);
        kernel_->SetUser(kAliceToo, kAliceUser);
        kernel_->SetUser(kBob, kBobUser);
        options.passed = {kSelf};
        options.log = [this](const std::string& line) {
            std::lock_guard hold(linesLock_);
            lines_.push_back(line);
        };
        std::string error;
        reader_ = OpenReader::Create(std::move(kernel), std::move(options), &error);
        ASSERT_TRUE(reader_) << error;
    }

    std::vector<OpenReader::Open> Drain(Drained* drained = nullptr, Group group = Group::Main,
                                        bool pastBound = false) {
        std::vector<OpenReader::Open> opens;
        const Drained got = reader_->Drain(group, &opens, pastBound);
        if (drained) *drained = got;
        return opens;
    }
    // The open's judgement judged as `verdict`; what became of its opens (nothing taken:
    // NotAnswered).
    std::optional<Answered> Judge(const OpenReader::Open& open, Verdict verdict) {
        std::optional<OpenReader::Judging> judging = reader_->Take(open);
        if (!judging) return std::nullopt;
        return reader_->Answer(std::move(*judging), verdict).answered;
    }
    // One open of `file` by `pid`, read; what comes back to be judged.
    std::vector<OpenReader::Open> OpenAndRead(const FileFacts& file, pid_t pid = kAlice) {
        kernel_->QueueOpen(Group::Main, file, pid);
        return Drain();
    }
    std::vector<std::string> Lines() {
        std::lock_guard hold(linesLock_);
        return lines_;
    }
    bool Readable(int fd) {
        pollfd ready{fd, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
    }

    // The lines outlive the reader, which may say one as it closes.
    std::mutex linesLock_;
    std::vector<std::string> lines_;
    FakeGroups* kernel_ = nullptr;
    std::unique_ptr<OpenReader> reader_;
};

// What goes on at once, whatever else is known, and what comes back to be judged.
TEST_F(OpenReaderTest, TheFirstLookAnswersWhatNeedsNoJudging) {
    const struct {
        const char* what;
        FileFacts file;
        pid_t pid;
        bool judged;  // comes back to be judged, unanswered
        bool marked;  // allowed and marked clean
    } cases[] = {
        {"the reader's own open", File(1), kSelf, false, false},
        {"a folder", File(2, 4096, false), kAlice, false, false},
        // Mostly opened to be written: no mark either.
        {"an empty file", File(3, 0), kAlice, false, false},
        {"a file of 11 MiB", File(4, 0xB00000), kAlice, false, true},
        {"a file just below 11 MiB", File(5, 0xAFFFFF), kAlice, true, false},
        {"an ordinary file", File(6), kAlice, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = kernel_->QueueOpen(Group::Main, c.file, c.pid);
        const std::vector<OpenReader::Open> opens = Drain();
        const std::vector<FakeGroups::Answered> answers = kernel_->TakeAnswers();
        if (c.judged) {
            ASSERT_EQ(opens.size(), 1u);
            EXPECT_EQ(opens[0].fd, fd);
            EXPECT_EQ(opens[0].pid, c.pid);
            EXPECT_EQ(opens[0].user, kAliceUser);
            EXPECT_EQ(opens[0].status.status.stx_size, c.file.stamp.size);
            EXPECT_TRUE(answers.empty());
        } else {
            EXPECT_TRUE(opens.empty());
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].fd, fd);
            EXPECT_TRUE(answers[0].allow);
        }
        EXPECT_EQ(kernel_->Marked(c.file.key), c.marked);
    }
}

// Clean: the opens go on, then the file is marked; infected: refused, and remembered for
// the file as it is; unknown: allowed, and nothing kept. The next open of the file (a mark
// gone, or none set) is answered from what was kept, or judged again.
TEST_F(OpenReaderTest, AVerdictAnswersItsOpenAndIsKeptOnlyWhereItMayBe) {
    const struct {
        const char* what;
        Verdict verdict;
        bool allowed;
        Answered answered;
        bool marked;
        bool judgedAgain;
    } cases[] = {
        {"clean", Verdict::Clean, true, Answered::Allowed, true, false},
        {"infected", Verdict::Infected, false, Answered::Refused, false, false},
        {"unknown", Verdict::Unknown, true, Answered::Allowed, false, true},
    };
    uint64_t inode = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const FileFacts file = File(++inode);
        const std::vector<OpenReader::Open> opens = OpenAndRead(file);
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(Judge(opens[0], c.verdict), c.answered);
        std::vector<FakeGroups::Answered> answers = kernel_->TakeAnswers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].allow, c.allowed);
        EXPECT_EQ(kernel_->Marked(file.key), c.marked);
        EXPECT_EQ(kernel_->Leased(file.key), c.marked);

        const std::vector<OpenReader::Open> again = OpenAndRead(file, kBob);
        EXPECT_EQ(again.size(), c.judgedAgain ? 1u : 0u);
        answers = kernel_->TakeAnswers();
        if (!c.judgedAgain) {
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].allow, c.allowed);
        } else {
            EXPECT_TRUE(answers.empty());
            Judge(again[0], Verdict::Unknown);
            kernel_->TakeAnswers();
        }
    }
}

// A file written while it was judged infected: its opens are refused all the same (the
// stamp may have been moved by anyone), and nothing is remembered.
TEST_F(OpenReaderTest, AnInfectedFileChangedWhileJudgedIsRefusedButNotRemembered) {
    const FileFacts file = File(20);
    const std::vector<OpenReader::Open> opens = OpenAndRead(file);
    ASSERT_EQ(opens.size(), 1u);
    std::optional<OpenReader::Judging> judging = reader_->Take(opens[0]);
    ASSERT_TRUE(judging);
    kernel_->Write(file.key);
    EXPECT_EQ(reader_->Answer(std::move(*judging), Verdict::Infected).answered, Answered::Refused);
    const std::vector<FakeGroups::Answered> answers = kernel_->TakeAnswers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].allow);
    // As it was judged: not known infected any more, judged again.
    EXPECT_EQ(OpenAndRead(file, kBob).size(), 1u);
}

// Opens of a file being judged wait for that judgement: a user's own opens join it, and
// another user's puts it in that user's turn too; whichever turn comes first takes it, and
// its verdict answers every open once.
TEST_F(OpenReaderTest, OpensOfAFileJoinOneJudgementInTheirUsersTurns) {
    const FileFacts file = File(30);
    const std::vector<OpenReader::Open> alice = OpenAndRead(file, kAlice);
    ASSERT_EQ(alice.size(), 1u);
    EXPECT_EQ(alice[0].user, kAliceUser);
    // The same user's next open joins without a turn of its own.
    EXPECT_TRUE(OpenAndRead(file, kAliceToo).empty());
    // Another user's comes once more, in that user's name.
    const std::vector<OpenReader::Open> bob = OpenAndRead(file, kBob);
    ASSERT_EQ(bob.size(), 1u);
    EXPECT_EQ(bob[0].id, alice[0].id);
    EXPECT_EQ(bob[0].user, kBobUser);
    EXPECT_TRUE(kernel_->TakeAnswers().empty());

    // Bob's turn came first: Alice's finds it taken.
    std::optional<OpenReader::Judging> judging = reader_->Take(bob[0]);
    ASSERT_TRUE(judging);
    EXPECT_FALSE(reader_->Take(alice[0]));
    EXPECT_EQ(reader_->Answer(std::move(*judging), Verdict::Infected).answered, Answered::Refused);
    const std::vector<FakeGroups::Answered> answers = kernel_->TakeAnswers();
    ASSERT_EQ(answers.size(), 3u);
    std::vector<pid_t> openers;
    for (const FakeGroups::Answered& answer : answers) {
        EXPECT_FALSE(answer.allow);
        openers.push_back(answer.pid);
    }
    std::sort(openers.begin(), openers.end());
    EXPECT_EQ(openers, (std::vector<pid_t>{kAlice, kAliceToo, kBob}));
    EXPECT_EQ(kernel_->Pending(), 0u);
}

// Each open waits the scan time-out from its own arrival: the first goes on unjudged (and
// the log says so), the one that joined later still waits, and the verdict that comes after
// answers it. A judgement whose opens all went on before its turn is not made at all.
TEST_F(OpenReaderTest, EachOpenWaitsItsOwnTimeOut) {
    const FileFacts file = File(40);
    const auto start = kernel_->Now();
    const std::vector<OpenReader::Open> first = OpenAndRead(file, kAlice);
    ASSERT_EQ(first.size(), 1u);
    kernel_->Advance(10s);
    EXPECT_TRUE(OpenAndRead(file, kAliceToo).empty());
    EXPECT_EQ(reader_->NextDue(), start + 30s);

    reader_->Expire(start + 30s);
    std::vector<FakeGroups::Answered> answers = kernel_->TakeAnswers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].pid, kAlice);
    EXPECT_TRUE(answers[0].allow);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"an open of /watched/40 by process 201 went on unjudged: "
                                                 "no verdict within 30.0 s"}));
    EXPECT_EQ(reader_->NextDue(), start + 40s);

    EXPECT_EQ(Judge(first[0], Verdict::Infected), Answered::Refused);
    answers = kernel_->TakeAnswers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].pid, kAliceToo);
    EXPECT_FALSE(answers[0].allow);

    const FileFacts alone = File(41);
    const std::vector<OpenReader::Open> late = OpenAndRead(alone, kAlice);
    ASSERT_EQ(late.size(), 1u);
    reader_->Expire(kernel_->Now() + 30s);
    EXPECT_FALSE(reader_->Take(late[0]));
}

// A verdict that comes after one of its opens went on (a file slow to judge): an open of the
// file meanwhile joins the judgement under way rather than starting another; the verdict
// answers it, and is kept where it refuses (infected: the next open is refused at once,
// unjudged) or where nobody but root can write the file (clean: marked). A clean verdict of
// a file its user may write is not kept (the opener that went on may have written it
// through a mapping, unseen), nor an infected one of a file changed meanwhile.
TEST_F(OpenReaderTest, AVerdictAfterAnOpenWentOnIsKeptWhereItRefusesOrOnlyRootWrites) {
    const struct {
        const char* what;
        Verdict verdict;
        uint32_t owner;
        bool changed;  // the file is written after the time-out
        bool allowed;
        bool kept;  // the next open is answered at once: refused, or marked and allowed
    } cases[] = {
        {"infected, a user's file", Verdict::Infected, kAliceUser, false, false, true},
        {"infected, root's file", Verdict::Infected, 0, false, false, true},
        {"infected, written after the time-out", Verdict::Infected, kAliceUser, true, false, false},
        {"clean, root's file", Verdict::Clean, 0, false, true, true},
        {"clean, a user's file", Verdict::Clean, kAliceUser, false, true, false},
        {"unknown", Verdict::Unknown, 0, false, true, false},
    };
    uint64_t inode = 45;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FileFacts file = File(++inode);
        file.owner = c.owner;
        const std::vector<OpenReader::Open> first = OpenAndRead(file, kAlice);
        ASSERT_EQ(first.size(), 1u);
        std::optional<OpenReader::Judging> judging = reader_->Take(first[0]);
        ASSERT_TRUE(judging);
        reader_->Expire(kernel_->Now() + 30s);
        kernel_->Advance(30s);
        std::vector<FakeGroups::Answered> answers = kernel_->TakeAnswers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_TRUE(answers[0].allow);
        if (c.changed) kernel_->Write(file.key);
        // Bob's open joins the judgement under way: no turn of its own.
        EXPECT_TRUE(OpenAndRead(file, kBob).empty());
        reader_->Answer(std::move(*judging), c.verdict);
        answers = kernel_->TakeAnswers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].pid, kBob);
        EXPECT_EQ(answers[0].allow, c.allowed);
        EXPECT_EQ(kernel_->Marked(file.key), c.kept && c.allowed);

        const std::vector<OpenReader::Open> next = OpenAndRead(file, kBob);
        EXPECT_EQ(next.size(), c.kept ? 0u : 1u);
        answers = kernel_->TakeAnswers();
        if (c.kept) {
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].allow, c.allowed);
        } else {
            EXPECT_TRUE(answers.empty());
            if (!next.empty()) Judge(next[0], Verdict::Unknown);
            kernel_->TakeAnswers();
        }
    }
}

// At the bound nothing more is read (the rest wait in the kernel) until half of the opens
// held went; a read past the bound, to reach an open of the process's own, takes one batch.
TEST_F(OpenReaderTest, PastTheBoundOpensWaitInTheKernelButOneBatchMayBeReadForTheProcesssOwn) {
    fsreader::OpenReaderOptions options;
    options.maxHeldOpens = 2;
    Make(options);
    kernel_->SetBatch(1);
    for (uint64_t inode = 50; inode < 54; ++inode) kernel_->QueueOpen(Group::Main, File(inode), kAlice);
    Drained drained;
    std::vector<OpenReader::Open> opens = Drain(&drained);
    EXPECT_EQ(drained, Drained::Read);
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(kernel_->Queued(), 2u);
    EXPECT_TRUE(Drain(&drained).empty());
    EXPECT_EQ(drained, Drained::Full);

    std::vector<OpenReader::Open> past = Drain(&drained, Group::Main, true);
    EXPECT_EQ(past.size(), 1u);
    EXPECT_EQ(kernel_->Queued(), 1u);
    opens.insert(opens.end(), past.begin(), past.end());

    // Three held, full at two: room comes back once one is left.
    EXPECT_FALSE(Readable(reader_->RoomFd()));
    Judge(opens[0], Verdict::Clean);
    EXPECT_FALSE(Readable(reader_->RoomFd()));
    Judge(opens[1], Verdict::Clean);
    EXPECT_TRUE(Readable(reader_->RoomFd()));
    EXPECT_EQ(Drain(&drained).size(), 1u);
    EXPECT_EQ(kernel_->Queued(), 0u);
}

// Too few descriptors left to read a batch with: with no open held nothing is read and the
// caller hands the opens back (NoRoom); with some held, it waits for them to go (Full). So
// does a read the kernel could make no descriptor for.
TEST_F(OpenReaderTest, WithoutDescriptorsToReadWithNothingIsRead) {
    kernel_->QueueOpen(Group::Main, File(60), kAlice);
    kernel_->SetDescriptors(1000, 990);
    Drained drained;
    EXPECT_TRUE(Drain(&drained).empty());
    EXPECT_EQ(drained, Drained::NoRoom);

    kernel_->SetDescriptors(1 << 20, 64);
    ASSERT_EQ(Drain(&drained).size(), 1u);
    kernel_->QueueOpen(Group::Main, File(61), kAlice);
    kernel_->FailReads(EMFILE);
    EXPECT_TRUE(Drain(&drained).empty());
    EXPECT_EQ(drained, Drained::Full);
    kernel_->FailReads(0);
    EXPECT_EQ(Drain(&drained).size(), 1u);
}

// Close answers every open held once, and counts only the answers the kernel took (the
// daemon may have let some go already); a judgement under way then answers nothing, and
// nothing more is read or taken.
TEST_F(OpenReaderTest, CloseAnswersEveryOpenHeldOnceAndCountsOnlyThoseTheKernelTook) {
    const FileFacts shared = File(70), other = File(71), judged = File(72);
    const std::vector<OpenReader::Open> first = OpenAndRead(shared, kAlice);
    OpenAndRead(shared, kAliceToo);
    const int letGo = kernel_->QueueOpen(Group::Main, other, kBob);
    const std::vector<OpenReader::Open> second = Drain();
    const std::vector<OpenReader::Open> third = OpenAndRead(judged, kAlice);
    ASSERT_EQ(first.size() + second.size() + third.size(), 3u);
    std::optional<OpenReader::Judging> judging = reader_->Take(third[0]);
    ASSERT_TRUE(judging);
    kernel_->LetGo(letGo);

    reader_->Close();
    std::vector<FakeGroups::Answered> answers = kernel_->TakeAnswers();
    EXPECT_EQ(answers.size(), 3u);
    for (const FakeGroups::Answered& answer : answers) EXPECT_TRUE(answer.allow);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"3 opens the client held went on unjudged as it stopped reading "
                                                 "them"}));
    EXPECT_TRUE(kernel_->Dropped());
    EXPECT_EQ(kernel_->Pending(), 0u);

    EXPECT_EQ(reader_->Answer(std::move(*judging), Verdict::Clean).answered, Answered::NotAnswered);
    EXPECT_TRUE(kernel_->TakeAnswers().empty());
    EXPECT_FALSE(kernel_->Marked(judged.key));
    EXPECT_FALSE(reader_->Take(first[0]));
    kernel_->QueueOpen(Group::Main, File(73), kAlice);
    Drained drained;
    EXPECT_TRUE(Drain(&drained).empty());
    EXPECT_EQ(drained, Drained::Nothing);
}

// An open the daemon let go before the verdict came is not the reader's to count: the
// answer the kernel refuses says the open went on, and a pass the kernel refuses is not
// logged.
TEST_F(OpenReaderTest, AnswersTheKernelRefusesAreNotCounted) {
    const FileFacts file = File(80);
    kernel_->QueueOpen(Group::Main, file, kAlice);
    const std::vector<OpenReader::Open> opens = Drain();
    ASSERT_EQ(opens.size(), 1u);
    kernel_->LetGo(opens[0].fd);
    EXPECT_EQ(Judge(opens[0], Verdict::Clean), Answered::WentOn);
    EXPECT_TRUE(kernel_->TakeAnswers().empty());

    const int expiring = kernel_->QueueOpen(Group::Main, File(81), kAlice);
    ASSERT_EQ(Drain().size(), 1u);
    kernel_->LetGo(expiring);
    reader_->Expire(kernel_->Now() + 30s);
    EXPECT_TRUE(Lines().empty());
}

// A writer's open breaks the lease that holds a clean mark: the mark and the record go
// before the lease is given back, and the file's next open is judged again.
TEST_F(OpenReaderTest, ALeaseBrokenDropsTheMarkAndTheFileIsJudgedAgain) {
    const FileFacts file = File(90);
    const std::vector<OpenReader::Open> opens = OpenAndRead(file);
    ASSERT_EQ(opens.size(), 1u);
    Judge(opens[0], Verdict::Clean);
    ASSERT_TRUE(kernel_->Marked(file.key));
    kernel_->BreakLease(file.key);
    EXPECT_TRUE(testing_support::WaitUntil([&] { return !kernel_->Leased(file.key); }));
    EXPECT_FALSE(kernel_->Marked(file.key));
    kernel_->TakeAnswers();
    EXPECT_EQ(OpenAndRead(file, kBob).size(), 1u);
}

// A new signature set or new rules: what was kept goes, and a judgement begun before keeps
// nothing, though it still answers its opens.
TEST_F(OpenReaderTest, ForgottenVerdictsAreJudgedAgain) {
    const FileFacts evil = File(100), clean = File(101);
    const std::vector<OpenReader::Open> first = OpenAndRead(evil);
    ASSERT_EQ(first.size(), 1u);
    Judge(first[0], Verdict::Infected);
    const std::vector<OpenReader::Open> before = OpenAndRead(clean);
    ASSERT_EQ(before.size(), 1u);
    reader_->ForgetVerdicts();
    EXPECT_EQ(Judge(before[0], Verdict::Clean), Answered::Allowed);
    EXPECT_FALSE(kernel_->Marked(clean.key));
    kernel_->TakeAnswers();
    EXPECT_EQ(OpenAndRead(evil, kBob).size(), 1u);
}

// A judgement taken and dropped without a verdict does not hold its opens: they go on as
// for an unknown verdict, and nothing is kept.
TEST_F(OpenReaderTest, AJudgementDroppedUnansweredLetsItsOpensGo) {
    const FileFacts file = File(110);
    const std::vector<OpenReader::Open> opens = OpenAndRead(file);
    ASSERT_EQ(opens.size(), 1u);
    { std::optional<OpenReader::Judging> judging = reader_->Take(opens[0]); }
    const std::vector<FakeGroups::Answered> answers = kernel_->TakeAnswers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].allow);
    EXPECT_FALSE(kernel_->Marked(file.key));
    EXPECT_EQ(OpenAndRead(file, kBob).size(), 1u);
}

// A close scan takes the judgement of a file whose open waits for its turn (the open gets
// the close's verdict); it judges nothing where a verdict is kept for the file as it is, and
// judges without a judgement of the reader's what the reader cannot keep a verdict of.
TEST_F(OpenReaderTest, ACloseScanTakesAWaitingJudgementAndSparesAKnownFile) {
    const FileFacts waiting = File(120);
    const std::vector<OpenReader::Open> opens = OpenAndRead(waiting);
    ASSERT_EQ(opens.size(), 1u);
    const platform::UniqueFd closed = kernel_->OpenFile(waiting);
    OpenReader::FileTurn turn = reader_->TakeFile(closed.Get());
    EXPECT_TRUE(turn.judge);
    ASSERT_TRUE(turn.judging);
    EXPECT_FALSE(reader_->Take(opens[0]));
    reader_->Answer(std::move(*turn.judging), Verdict::Infected);
    const std::vector<FakeGroups::Answered> answers = kernel_->TakeAnswers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].allow);

    // Known infected now: nothing to judge.
    const platform::UniqueFd again = kernel_->OpenFile(waiting);
    turn = reader_->TakeFile(again.Get());
    EXPECT_FALSE(turn.judge);
    EXPECT_FALSE(turn.judging);

    const platform::UniqueFd folder = kernel_->OpenFile(File(121, 4096, false));
    turn = reader_->TakeFile(folder.Get());
    EXPECT_TRUE(turn.judge);
    EXPECT_FALSE(turn.judging);
}

}  // namespace
