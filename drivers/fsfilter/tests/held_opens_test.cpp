// The held opens' rules against a kernel and a client of the test's own: every open is
// answered once, a request the client cannot take costs nothing once answered and numbers
// set aside come back with their late answers, a clean mark is set only on a settled state
// of the very content judged, and a file whose name cannot be read is judged.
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
};

// The kernel: files by descriptor, the answers it got and the clean marks it holds.
class FakeKernel final : public KernelQueue {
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
    bool MarkClean(Group, int fd) override {
        marks.insert(files.at(fd).facts.key);
        changeOnNextLook = writeRacesMark;
        return true;
    }
    void UnmarkClean(Group, int fd) override { marks.erase(files.at(fd).facts.key); }
    void FlushCleanMarks() override { marks.clear(); }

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
    bool writeRacesMark = false;  // the file is written right after its mark is set
    bool changeOnNextLook = false;
};

// The client: the requests it got, and whether it takes them.
class FakeClient final : public ScanClient {
  public:
    bool SendRequest(const ScanMessage& message, int) override {
        requests.push_back(message);
        return true;
    }
    bool SendAbort(uint64_t scanId, uint32_t) override {
        aborts.push_back(scanId);
        return true;
    }
    std::vector<ScanMessage> requests;
    std::vector<uint64_t> aborts;
};

FakeFile File(uint64_t inode, bool settled = true, std::optional<std::string> name = "/w/file") {
    FakeFile file;
    file.facts.regular = true;
    file.facts.key = {7, inode};
    file.facts.stamp = {100, 5, 100, 5, 4096};
    file.facts.settled = settled;
    if (name) file.name = *name + std::to_string(inode);
    if (!name) file.name = std::nullopt;
    return file;
}

class HeldOpensTest : public ::testing::Test {
  protected:
    HeldOpensTest() : opens_(kernel_, client_, Limits(), ::getpid() + 1000000) {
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
    Status Judge(const ScanMessage& request, fsfilter::Verdict verdict, bool allowed = false) {
        return opens_.OnVerdict(request.scanId, uint32_t(verdict), allowed, now_);
    }

    static constexpr pid_t kClient = 4242, kOpener = 777;
    FakeKernel kernel_;
    FakeClient client_;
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
