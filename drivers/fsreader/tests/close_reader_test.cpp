// The scan client's close reader over a queue of crafted events (a pipe stands for the
// closes' group): which closes wait for a scan, the bound on them (and how often the log
// says it is full), the name rules, and the pacing behind the opens; and the name rules
// themselves.
#include "fsreader/close_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/temp_folder.h"
#include "support/queued_event.h"
#include "target_rules.h"

namespace {

using namespace std::chrono_literals;
using fsreader::CloseReader;
using Clock = CloseReader::Clock;

class CloseReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(folder_.Join("program"));
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        group_ = ends[0];
        queue_ = ends[1];
    }
    void TearDown() override {
        if (queue_ >= 0) ::close(queue_);
    }
    std::string Write(const std::string& name, const std::string& bytes) { return folder_.WriteFile(name, bytes); }
    // The close of `path` by `pid`, as the kernel queues it: the reader gets its own
    // descriptor of the file.
    void Closed(const std::string& path, pid_t pid) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(fsreader_testing::QueueEvent(queue_, fd, FAN_CLOSE_WRITE, pid));
    }
    std::unique_ptr<CloseReader> Reader(size_t maxWaiting,
                                        std::function<Clock::time_point()> clock = {}) {
        fsreader::CloseReaderOptions options;
        options.clock = std::move(clock);
        options.passed = {4242};
        options.paths = {root_ + "/program", root_ + "/data", root_ + "/program", root_ + "/program",
                         root_ + "/program/service"};
        options.maxWaiting = maxWaiting;
        options.log = [this](const std::string& line) { said_.push_back(line); };
        return std::make_unique<CloseReader>(platform::UniqueFd(group_), std::move(options));
    }
    static std::string NameOf(int fd) {
        return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
    }

    testing_support::TempFolder folder_;
    const std::string root_ = folder_.Path();
    int group_ = -1, queue_ = -1;
    std::vector<std::string> said_;
};

TEST_F(CloseReaderTest, OneScanWaitsPerFileWithinTheBoundAndTheNameRulesHold) {
    const std::string a = Write("a.bin", "written"), b = Write("b.bin", "written too");
    const std::string late = Write("late.bin", "beyond the bound");
    const std::string excluded = Write("program/x.bin", "the product's own");
    Closed(a, 100);
    Closed(a, 101);                          // the same file: its scan waits already
    Closed(Write("empty.bin", ""), 100);     // nothing to judge
    Closed(Write("own.bin", "mine"), 4242);  // a passed process's
    Closed(excluded, 100);
    Closed(b, 102);
    Closed(late, 103);                       // the bound is full
    auto reader = Reader(3);
    reader->Drain();
    EXPECT_EQ(reader->Waiting(), 3u);
    ASSERT_EQ(said_.size(), 1u);
    EXPECT_NE(said_[0].find("scanned at their next open"), std::string::npos);

    // Nothing holds them back (no open came): each is due at once, the excluded name is
    // passed over when its turn comes.
    std::vector<std::pair<std::string, pid_t>> taken;
    const Clock::time_point now = Clock::now();
    while (auto closed = reader->Next(now, Clock::time_point{}))
        taken.emplace_back(NameOf(closed->fd.Get()), closed->pid);
    EXPECT_EQ(taken, (std::vector<std::pair<std::string, pid_t>>{{a, 100}, {b, 102}}));
    EXPECT_EQ(reader->NextDue(Clock::time_point{}), Clock::time_point::max());
}

// A storm of closes keeps the bound full, room made or not: the log says so once, until a
// minute passed without a close dropped.
TEST_F(CloseReaderTest, AFullBoundIsSaidOnceAnEpisode) {
    Clock::time_point now = Clock::now();
    auto close = [&](const std::string& name) { Closed(Write(name, "written"), 100); };
    auto reader = Reader(2, [&] { return now; });
    auto storm = [&](const std::string& name) {
        for (int i = 0; i < 3; ++i) close(name + std::to_string(i));
        reader->Drain();
        // Every close that waits taken (the storm's closes are judged at once).
        while (reader->Next(now, Clock::time_point{})) {
        }
    };
    storm("a");
    EXPECT_EQ(said_.size(), 1u);
    now += 50s;
    storm("b");
    now += 50s;
    storm("c");
    EXPECT_EQ(said_.size(), 1u);
    now += CloseReader::kFullEpisodeEnd;
    storm("d");
    EXPECT_EQ(said_.size(), 2u);
}

TEST_F(CloseReaderTest, CloseScansYieldToTheOpens) {
    for (int i = 0; i < 3; ++i) Closed(Write("f" + std::to_string(i), "written"), 100);
    auto reader = Reader(256);
    reader->Drain();
    const Clock::time_point start = Clock::now();
    // The first goes; the next waits for a pause in the opens, or while they keep coming,
    // for the trickle.
    ASSERT_TRUE(reader->Next(start, start));
    EXPECT_FALSE(reader->Next(start + 40ms, start + 40ms));
    EXPECT_EQ(reader->NextDue(start + 40ms), start + 40ms + CloseReader::kCloseQuiet);
    ASSERT_TRUE(reader->Next(start + CloseReader::kCloseTrickle, start + CloseReader::kCloseTrickle));
    // A pause in the opens lets the next go sooner.
    const Clock::time_point lastOpen = start + CloseReader::kCloseTrickle;
    EXPECT_FALSE(reader->Next(lastOpen + 10ms, lastOpen));
    EXPECT_TRUE(reader->Next(lastOpen + CloseReader::kCloseQuiet, lastOpen));
}


TEST(FileFilterTargets, FoldersCompareOnComponentBoundariesWithExactCase) {
    fsreader::TargetRules rules;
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
