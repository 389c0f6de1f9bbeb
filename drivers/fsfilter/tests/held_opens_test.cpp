// The held opens' rules against a kernel and a client of the test's own: every open is
// answered once, a request the client cannot take costs nothing once answered and numbers
// set aside come back with their late answers, a clean mark is set only on a settled state
// of the very content judged and only while nobody can write the file unseen (root's alone,
// or leased), a lease's break or an infected verdict drops mark and record, a name the
// rules leave out counts only where it reaches the file, and a file whose name cannot be
// read is judged.
#include "held_opens.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <map>
#include <set>
#include <tuple>

namespace {

using namespace fsfilter;
using namespace std::chrono_literals;

struct FakeFile {
    FileFacts facts;
    std::optional<std::string> name;
    // Whether its name, looked up in the daemon's namespace, reaches it.
    bool reaches = true;
};

// The kernel: files by descriptor, the answers it got, the clean marks and the leases it
// holds, and who has which file open for writing.
class FakeKernel final : public KernelQueue, public MarkKernel {
  public:
    // A new event descriptor open on a file.
    int Open(const FakeFile& file) {
        const int fd = ::eventfd(0, EFD_CLOEXEC);
        files[fd] = file;
        openedAt[fd] = answers.size();
        return fd;
    }
    void Answer(Group group, int fd, bool allow) override { answers.emplace_back(group, fd, allow); }
    std::optional<FileFacts> Describe(int fd) override {
        auto it = files.find(fd);
        if (it == files.end()) return std::nullopt;
        if (changeOnNextLook) {
            it->second.facts.stamp.mtimeNsec += 1;
            changeOnNextLook = false;
        }
        return it->second.facts;
    }
    std::optional<std::string> NameOf(int fd) override { return files.at(fd).name; }
    bool NameReaches(int fd, const std::string&) override { return files.at(fd).reaches; }
    std::optional<size_t> DescriptorLimitOf(pid_t) override { return limit; }
    void AllowNumbersBelow(Group group, size_t below) override { swept.emplace_back(group, below); }

    platform::Writers WritersOf(int fd) override {
        return writing.count(KeyOf(fd)) ? platform::Writers::Some : platform::Writers::None;
    }
    bool MarkClean(Group, int fd, bool) override {
        marks.insert(KeyOf(fd));
        changeOnNextLook = writeRacesMark;
        return true;
    }
    platform::UniqueFd MarkLeased(Group group, int fd) override {
        if (group != Group::Main || !leasesGranted || writing.count(KeyOf(fd))) return {};
        MarkClean(group, fd, true);
        const int lease = Open(files.at(fd));
        leases[lease] = KeyOf(fd);
        return platform::UniqueFd(lease);
    }
    void UnmarkClean(Group, int fd) override { marks.erase(KeyOf(fd)); }
    void EndLease(platform::UniqueFd lease) override {
        const FileKey key = leases.at(lease.Get());
        // A writer waits on the lease: the mark must be gone before it goes on.
        markedWhenLeaseEnded.push_back(marks.count(key) != 0);
        leases.erase(lease.Get());
    }
    void FlushCleanMarks() override { marks.clear(); }

    FileKey KeyOf(int fd) const { return files.at(fd).facts.key; }
    // The descriptor of the lease held on the file, or -1.
    int LeaseOn(const FileKey& key) const {
        for (const auto& [lease, leased] : leases) {
            if (leased == key) return lease;
        }
        return -1;
    }
    // The answers given to the open under `fd` (numbers are used again once answered).
    std::vector<bool> AnswersTo(int fd) const {
        std::vector<bool> out;
        for (size_t i = openedAt.at(fd); i < answers.size(); ++i) {
            if (std::get<1>(answers[i]) == fd) out.push_back(std::get<2>(answers[i]));
        }
        return out;
    }

    std::map<int, FakeFile> files;
    std::map<int, size_t> openedAt;
    std::vector<std::tuple<Group, int, bool>> answers;
    std::set<FileKey> marks;
    std::map<int, FileKey> leases;
    std::set<FileKey> writing;  // files someone can write (open for writing, or mapped so)
    std::vector<bool> markedWhenLeaseEnded;
    bool leasesGranted = true;
    bool writeRacesMark = false;  // the file is written right after its mark is set
    bool changeOnNextLook = false;
    std::optional<size_t> limit = 1024;  // the scan client's descriptor limit
    std::vector<std::pair<Group, size_t>> swept;  // numbers allowed below, by group
};

// The client: the requests it got, and whether it takes them.
class FakeClient final : public ScanClient {
  public:
    explicit FakeClient(const FakeKernel& kernel) : kernel_(kernel) {}
    bool SendRequest(const ScanMessage& message, int) override {
        requests.push_back(message);
        return true;
    }
    bool SendAbort(uint64_t scanId, uint32_t) override {
        aborts.push_back(scanId);
        return true;
    }
    // With the answers the kernel had got by then.
    bool SendNumberFree(int number) override {
        freed.emplace_back(number, kernel_.answers.size());
        return true;
    }
    std::vector<ScanMessage> requests;
    std::vector<uint64_t> aborts;
    std::vector<std::pair<int, size_t>> freed;

  private:
    const FakeKernel& kernel_;
};

constexpr uint32_t kRootOnly = 0100644, kOthersWrite = 0100664;

// By default a file only root can write.
FakeFile File(uint64_t inode, bool settled = true, std::optional<std::string> name = "/w/file") {
    FakeFile file;
    file.facts.regular = true;
    file.facts.key = {7, inode};
    file.facts.stamp = {100, 5, 100, 5, 4096};
    file.facts.settled = settled;
    file.facts.owner = 0;
    file.facts.mode = kRootOnly;
    if (name) file.name = *name + std::to_string(inode);
    if (!name) file.name = std::nullopt;
    return file;
}

FakeFile UsersFile(uint64_t inode) {
    FakeFile file = File(inode);
    file.facts.owner = 1000;
    return file;
}

class HeldOpensTest : public ::testing::Test {
  protected:
    HeldOpensTest() : opens_(kernel_, marks_, client_, Limits(), ::getpid() + 1000000) {
        TargetRules rules;
        rules.paths = {"/opt/program", "/var/data", "/opt/program", "/opt/program", "/opt/program/service"};
        opens_.ClientConnected(kClient, rules);
    }
    static HeldOpensLimits Limits() {
        HeldOpensLimits limits;
        limits.scanTimeout = 30s;
        limits.maxUntaken = 32;
        return limits;
    }
    // An open of `file` by an opener: its number.
    int Open(const FakeFile& file, Group group = Group::Main) {
        const int fd = kernel_.Open(file);
        opens_.OnEvent({group, fd, kOpener, true}, now_);
        return fd;
    }
    // The close of `file` after it was written.
    void Closed(const FakeFile& file) { opens_.OnEvent({Group::Main, kernel_.Open(file), kOpener, false}, now_); }
    Status Judge(const ScanMessage& request, fsfilter::Verdict verdict, bool allowed = false) {
        return opens_.OnVerdict(request.scanId, uint32_t(verdict), allowed, now_);
    }
    // Opened and judged clean: whether it is marked now.
    bool JudgedClean(const FakeFile& file, Group group = Group::Main) {
        Open(file, group);
        Judge(client_.requests.back(), Verdict::Clean, true);
        return kernel_.marks.count(file.facts.key) != 0;
    }
    // Whether an open of `file` now reaches the client.
    bool Asked(const FakeFile& file) {
        const size_t before = client_.requests.size();
        Open(file);
        const bool asked = client_.requests.size() > before;
        if (asked) Judge(client_.requests.back(), Verdict::Unknown);
        return asked;
    }

    static constexpr pid_t kClient = 4242, kOpener = 777;
    // Room for four leases.
    static constexpr CleanMarksLimits kMarksLimits{65536, 4};
    FakeKernel kernel_;
    FakeClient client_{kernel_};
    CleanMarks marks_{kernel_, kMarksLimits};
    HeldOpens opens_;
    Clock::time_point now_ = Clock::now();
};

TEST_F(HeldOpensTest, EachOpenIsAnsweredOnceWhoeverAnswersIt) {
    // The client allowed the request's own open: the open that joined it is the daemon's.
    const int first = Open(File(1));
    const int joined = Open(File(1));
    ASSERT_EQ(client_.requests.size(), 1u);
    EXPECT_EQ(client_.requests[0].answerHandle, uint32_t(first) + 1);
    EXPECT_EQ(Judge(client_.requests[0], Verdict::Clean, true), Status::Success);
    EXPECT_EQ(kernel_.AnswersTo(first), std::vector<bool>{});
    EXPECT_EQ(kernel_.AnswersTo(joined), std::vector<bool>{true});

    // Not allowed by the client (its group was gone), or a verdict of another kind: the
    // daemon answers.
    const int second = Open(File(2));
    EXPECT_EQ(Judge(client_.requests[1], Verdict::Clean, false), Status::Success);
    EXPECT_EQ(kernel_.AnswersTo(second), std::vector<bool>{true});
    const int third = Open(File(3));
    EXPECT_EQ(Judge(client_.requests[2], Verdict::Infected), Status::Success);
    EXPECT_EQ(kernel_.AnswersTo(third), std::vector<bool>{false});

    // An overlay's open was never the client's to allow, whatever it says.
    const int overlay = Open(File(4), Group::Overlay);
    EXPECT_EQ(client_.requests[3].answerHandle, 0u);
    EXPECT_EQ(Judge(client_.requests[3], Verdict::Clean, true), Status::Success);
    EXPECT_EQ(kernel_.AnswersTo(overlay), std::vector<bool>{true});
}

TEST_F(HeldOpensTest, ARequestAnsweredAtOnceWithoutAVerdictSetsNothingAside) {
    // More requests than the client may leave untaken, each answered at once without a
    // verdict (it could not take them): every open goes on at once, and none is held.
    for (uint64_t i = 1; i <= 40; ++i) {
        const int fd = Open(File(i));
        ASSERT_EQ(client_.requests.size(), i);
        EXPECT_EQ(Judge(client_.requests.back(), Verdict::Unknown), Status::Success);
        EXPECT_EQ(kernel_.AnswersTo(fd), std::vector<bool>{true});
    }
    EXPECT_EQ(opens_.Held(), 0u);
    // Judged again at the next open.
    Open(File(1));
    EXPECT_EQ(client_.requests.size(), 41u);
}

TEST_F(HeldOpensTest, NumbersSetAsideComeBackWithTheirLateAnswers) {
    std::vector<int> numbers;
    for (uint64_t i = 1; i <= 40; ++i) numbers.push_back(Open(File(i)));
    ASSERT_EQ(client_.requests.size(), 32u);  // the rest wait for room
    // Nothing came in time: every open goes on, and the numbers the client may still allow
    // stay taken.
    now_ += 31s;
    opens_.Expire(now_);
    for (int fd : numbers) EXPECT_EQ(kernel_.AnswersTo(fd), std::vector<bool>{true});
    EXPECT_EQ(opens_.SetAside(), 32u);
    // The client is full of them: a new open waits.
    const int waiting = Open(File(99));
    EXPECT_EQ(client_.requests.size(), 32u);
    // The late answers free them (and are refused), and the open waiting is asked about.
    const std::vector<ScanMessage> late = client_.requests;
    for (const ScanMessage& request : late) EXPECT_EQ(Judge(request, Verdict::Clean, true), Status::NotFound);
    EXPECT_EQ(opens_.SetAside(), 0u);
    ASSERT_EQ(client_.requests.size(), 33u);
    EXPECT_EQ(client_.requests.back().answerHandle, uint32_t(waiting) + 1);
    // A new connection of the same client frees what a lost answer held.
    now_ += 31s;
    opens_.Expire(now_);
    EXPECT_EQ(opens_.SetAside(), 1u);
    opens_.ClientConnected(kClient, {});
    EXPECT_EQ(opens_.SetAside(), 0u);
}

TEST_F(HeldOpensTest, AClientReadsTheOpensAtOnceIsToldWhenEachNumberTheDaemonHeldIsFreeAndWhatItHeldGoesOnWhenItLeaves) {
    const int first = Open(File(1));
    const int joined = Open(File(1));
    const ScanMessage request = client_.requests.back();
    ASSERT_NE(request.answerHandle, 0u);
    kernel_.limit = std::nullopt;
    EXPECT_EQ(opens_.OnClientReads(), Status::Unsuccessful);
    EXPECT_FALSE(opens_.ClientReadsOpens());
    EXPECT_TRUE(opens_.Lent().empty());
    // What the daemon read still waits here, for its verdict: the client reads the group at
    // once, but answers none of its own opens under these numbers until each is free. A
    // number at or above the client's limit is never one of its opens'.
    kernel_.limit = size_t(joined);
    ASSERT_EQ(opens_.OnClientReads(), Status::Success);
    EXPECT_TRUE(opens_.ClientReadsOpens());
    EXPECT_EQ(opens_.Lent(), std::set<int>{first});
    // A number of the daemon's could now be one of the client's own opens'.
    EXPECT_TRUE(JudgedClean(File(2)));
    EXPECT_EQ(client_.requests.back().answerHandle, 0u);
    EXPECT_TRUE(client_.freed.empty());
    // Told once the answer went.
    EXPECT_EQ(Judge(request, Verdict::Clean), Status::Success);
    EXPECT_EQ(kernel_.AnswersTo(first), std::vector<bool>{true});
    EXPECT_EQ(kernel_.AnswersTo(joined), std::vector<bool>{true});
    ASSERT_EQ(client_.freed.size(), 1u);
    EXPECT_EQ(client_.freed[0].first, first);
    // Its answer was the last the kernel had got by then.
    ASSERT_GT(client_.freed[0].second, 0u);
    EXPECT_EQ(std::get<1>(kernel_.answers[client_.freed[0].second - 1]), first);
    EXPECT_TRUE(opens_.Lent().empty());
    EXPECT_TRUE(kernel_.swept.empty());

    opens_.ClientLeft();
    EXPECT_EQ(kernel_.swept, (std::vector<std::pair<Group, size_t>>{{Group::Main, size_t(joined)}}));
    // The client's marks held only with its leases.
    EXPECT_TRUE(kernel_.marks.empty());
    EXPECT_FALSE(opens_.ClientReadsOpens());
    EXPECT_EQ(opens_.OnClientReads(), Status::NotFound);
}

TEST_F(HeldOpensTest, ACleanMarkStandsOnlyForASettledStateOfTheContentJudged) {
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
        const FakeFile file = File(++inode, c.settled);
        Open(file);
        const size_t asked = client_.requests.size();
        EXPECT_EQ(Judge(client_.requests.back(), Verdict::Clean, true), Status::Success) << c.what;
        EXPECT_EQ(kernel_.marks.count(file.facts.key), c.marked ? 1u : 0u) << c.what;
        // The next open that reaches the daemon: from what is kept when something was, else
        // asked again.
        kernel_.writeRacesMark = false;
        const int next = Open(file);
        EXPECT_EQ(client_.requests.size(), asked + (c.marked ? 0 : 1)) << c.what;
        if (c.marked) EXPECT_EQ(kernel_.AnswersTo(next), std::vector<bool>{true}) << c.what;
        if (!c.marked) Judge(client_.requests.back(), Verdict::Clean, true);
    }
}

TEST_F(HeldOpensTest, ACleanFileIsMarkedOnlyWhereNobodyCanWriteItUnseen) {
    // When someone could write the file: never, from before its judging began and still at
    // the verdict, from before its judging began but gone by the verdict (what it wrote
    // through a mapping need not show in the file's times), or since its judging began.
    enum class Writer { None, Throughout, GoneByVerdict, SinceJudging };
    struct Case {
        const char* what;
        uint32_t owner, mode;
        Writer writer;
        Group group;
        bool marked, leased;
    } cases[] = {
        {"root's alone", 0, kRootOnly, Writer::None, Group::Main, true, false},
        {"root's alone, a writer has it", 0, kRootOnly, Writer::Throughout, Group::Main, false, false},
        {"root's alone, a writer came", 0, kRootOnly, Writer::SinceJudging, Group::Main, false, false},
        {"root's alone, in an overlay", 0, kRootOnly, Writer::None, Group::Overlay, true, false},
        {"root's, its group may write", 0, kOthersWrite, Writer::None, Group::Main, true, true},
        {"a user's", 1000, kRootOnly, Writer::None, Group::Main, true, true},
        {"a user's, a writer has it", 1000, kRootOnly, Writer::Throughout, Group::Main, false, false},
        {"a user's, its writer left", 1000, kRootOnly, Writer::GoneByVerdict, Group::Main, false, false},
        {"a user's, a writer came", 1000, kRootOnly, Writer::SinceJudging, Group::Main, false, false},
        {"a user's, in an overlay", 1000, kRootOnly, Writer::None, Group::Overlay, false, false},
    };
    uint64_t inode = 100;
    for (const Case& c : cases) {
        FakeFile file = File(++inode);
        file.facts.owner = c.owner;
        file.facts.mode = c.mode;
        if (c.writer == Writer::Throughout || c.writer == Writer::GoneByVerdict) kernel_.writing.insert(file.facts.key);
        Open(file, c.group);
        if (c.writer == Writer::GoneByVerdict) kernel_.writing.erase(file.facts.key);
        if (c.writer == Writer::SinceJudging) kernel_.writing.insert(file.facts.key);
        Judge(client_.requests.back(), Verdict::Clean, true);
        EXPECT_EQ(kernel_.marks.count(file.facts.key), c.marked ? 1u : 0u) << c.what;
        EXPECT_EQ(kernel_.LeaseOn(file.facts.key) >= 0, c.leased) << c.what;
        // No record without its mark: the next open is judged again.
        kernel_.writing.erase(file.facts.key);
        kernel_.marks.erase(file.facts.key);  // the kernel's mark gone, the daemon sees the open
        if (c.group == Group::Main) EXPECT_EQ(Asked(file), !c.marked) << c.what;
    }
    // A file system without leases: nobody's file but root's is marked.
    kernel_.leasesGranted = false;
    EXPECT_FALSE(JudgedClean(UsersFile(++inode)));
    EXPECT_TRUE(JudgedClean(File(++inode)));
}

TEST_F(HeldOpensTest, WithoutRoomForOneMoreLeaseNothingIsKept) {
    for (uint64_t inode = 1; inode <= kMarksLimits.maxLeases; ++inode) EXPECT_TRUE(JudgedClean(UsersFile(inode)));
    const FakeFile more = UsersFile(99);
    EXPECT_FALSE(JudgedClean(more));
    EXPECT_TRUE(Asked(more));
    // Root's files need no lease.
    EXPECT_TRUE(JudgedClean(File(100)));
    // A lease given back makes room.
    marks_.LeaseBroken(kernel_.LeaseOn(UsersFile(1).facts.key));
    EXPECT_TRUE(JudgedClean(more));
}

TEST_F(HeldOpensTest, ALeaseBreakDropsTheMarkAndRecordBeforeTheWriterGoesOn) {
    const FakeFile first = UsersFile(1), second = UsersFile(2), roots = File(3);
    ASSERT_TRUE(JudgedClean(first));
    ASSERT_TRUE(JudgedClean(second));
    ASSERT_TRUE(JudgedClean(roots));
    // A writer opens the first: its mark and record go, then its lease.
    marks_.LeaseBroken(kernel_.LeaseOn(first.facts.key));
    EXPECT_EQ(kernel_.marks.count(first.facts.key), 0u);
    EXPECT_EQ(kernel_.LeaseOn(first.facts.key), -1);
    EXPECT_EQ(kernel_.markedWhenLeaseEnded, std::vector<bool>{false});
    EXPECT_TRUE(Asked(first));
    // A break under a number that holds no lease changes nothing.
    marks_.LeaseBroken(999);
    EXPECT_EQ(kernel_.marks.size(), 2u);
    // Breaks were lost: every leased mark goes, root's stays.
    marks_.LeasesLost();
    EXPECT_EQ(kernel_.marks, std::set<FileKey>{roots.facts.key});
    EXPECT_TRUE(kernel_.leases.empty());
    EXPECT_FALSE(Asked(roots));
    EXPECT_TRUE(Asked(second));
    // A new signature set: every mark, lease and record goes.
    ASSERT_TRUE(JudgedClean(first));
    opens_.ForgetVerdicts();
    EXPECT_TRUE(kernel_.marks.empty());
    EXPECT_TRUE(kernel_.leases.empty());
    for (bool marked : kernel_.markedWhenLeaseEnded) EXPECT_FALSE(marked);
}

TEST_F(HeldOpensTest, AnInfectedVerdictDropsTheMarkAndRecordAtOnce) {
    // Marked clean, then written without the mark going (through a mapping, by root): the
    // close scan finds it infected.
    FakeFile file = File(1);
    ASSERT_TRUE(JudgedClean(file));
    file.facts.stamp.mtimeSec += 10;
    Closed(file);
    ASSERT_EQ(client_.requests.back().cleanup, 1u);
    Judge(client_.requests.back(), Verdict::Infected);
    EXPECT_TRUE(kernel_.marks.empty());
    // The next open reaches the daemon, which refuses it.
    const size_t asked = client_.requests.size();
    const int next = Open(file);
    EXPECT_EQ(kernel_.AnswersTo(next), std::vector<bool>{false});
    EXPECT_EQ(client_.requests.size(), asked);

    // A user's file, leased: the lease goes with the mark.
    const FakeFile users = UsersFile(2);
    ASSERT_TRUE(JudgedClean(users));
    FakeFile opened = users;
    const int fd = kernel_.Open(opened);
    marks_.Forget(fd, users.facts.key);
    EXPECT_TRUE(kernel_.marks.empty());
    EXPECT_TRUE(kernel_.leases.empty());
}

TEST_F(HeldOpensTest, AMarkPlacedOutsideTheLockIsKeptOnlyWhereNothingWentMeanwhile) {
    // The reader places a clean mark without its lock; an infected verdict (or a lease's
    // break, a new signature set) may come between: the mark must not outlive it.
    for (bool dropped : {false, true}) {
        const FakeFile file = File(dropped ? 2 : 1);
        const int fd = kernel_.Open(file);
        bool marked = false;
        const std::optional<CleanMarks::Pending> pending =
            marks_.Plan(Group::Main, fd, file.facts, true, &marked);
        ASSERT_TRUE(pending);
        const bool placed = marks_.Place(*pending, fd, file.facts);
        EXPECT_TRUE(placed);
        if (dropped) marks_.Forget(kernel_.Open(file), file.facts.key);
        if (dropped) kernel_.marks.insert(file.facts.key);  // placed after the verdict's unmark
        EXPECT_EQ(marks_.Keep(*pending, fd, placed), !dropped);
        EXPECT_EQ(kernel_.marks.count(file.facts.key), dropped ? 0u : 1u);
        EXPECT_EQ(marks_.IsClean(file.facts.key, file.facts.stamp), !dropped);
    }
    // A user's file is marked by its lease at once: nothing is left pending.
    const FakeFile users = UsersFile(3);
    bool marked = false;
    EXPECT_FALSE(marks_.Plan(Group::Main, kernel_.Open(users), users.facts, true, &marked));
    EXPECT_TRUE(marked);
    EXPECT_GE(kernel_.LeaseOn(users.facts.key), 0);
}

TEST_F(HeldOpensTest, ANameTheRulesLeaveOutCountsOnlyWhereItReachesTheFile) {
    struct Case {
        const char* name;
        bool reaches, asked;
    } cases[] = {
        {"/opt/program/lib.so", true, false},
        // The opener's namespace shows another file under the program folder's name.
        {"/opt/program/evil.com", false, true},
        {"/var/data/Velnor.db", false, true},
        {"/opt/program/service", false, true},
        // A target needs no such look.
        {"/home/a/file", false, true},
    };
    uint64_t inode = 0;
    for (const Case& c : cases) {
        FakeFile file = File(++inode);
        file.name = c.name;
        file.reaches = c.reaches;
        EXPECT_EQ(Asked(file), c.asked) << c.name;
        // An allow by name is never remembered.
        EXPECT_TRUE(kernel_.marks.empty()) << c.name;
    }
}

TEST_F(HeldOpensTest, AFileWhoseNameCannotBeReadIsJudgedByItsDescriptor) {
    Open(File(1, true, std::nullopt));
    ASSERT_EQ(client_.requests.size(), 1u);
    EXPECT_EQ(client_.requests[0].name, u"");
    // Names the rules leave out are not asked about.
    FakeFile excluded = File(2);
    excluded.name = "/opt/program/lib.so";
    const int fd = Open(excluded);
    EXPECT_EQ(client_.requests.size(), 1u);
    EXPECT_EQ(kernel_.AnswersTo(fd), std::vector<bool>{true});
}

TEST(FileFilterTargets, FoldersCompareOnComponentBoundariesWithExactCase) {
    TargetRules rules;
    rules.paths = {"/opt/VELNOR", "/var/lib/VELNOR/Granite", "/var/cache/apt", "/opt/VELNOR",
                   "/usr/bin/explorer"};
    struct Case {
        const char* name;
        bool target;
    } cases[] = {
        {"/home/a/Setup.EXE", true},
        {"/opt/VELNOR/x", false},
        {"/opt/VELNOR", false},
        {"/opt/VELNORX/x", true},
        {"/opt/velnor/x", true},
        {"/var/lib/VELNOR/Granite/Velnor.db", false},
        {"/var/lib/VELNOR/Granite/Cache.db-journal", false},
        {"/var/lib/VELNOR/Granite/Temp/file", true},
        {"/var/lib/VELNOR/Granite/velnor.db", true},
        {"/usr/bin/explorer", false},
        {"/usr/bin/explorer2", true},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(rules.IsTarget(c.name), c.target) << c.name;
    // An empty excluded folder excludes every name; an empty excluded file none.
    rules.paths[2].clear();
    EXPECT_FALSE(rules.IsTarget("/home/a/b"));
    rules.paths = {"/opt/VELNOR", "/data", "/x", "/y", ""};
    EXPECT_TRUE(rules.IsTarget("/home/a/b"));
}

}  // namespace
