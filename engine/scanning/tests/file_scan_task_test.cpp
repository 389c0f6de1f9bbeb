#include "umbrane/file_scan_task.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/unique_fd.h"
#include "support/database_fixture.h"
#include "support/scan_fixture.h"
#include "umbrane/data/format.h"
#include "umbrane/engine.h"
#include "velnor/signatures/database_writer.h"

namespace Umbrane {
namespace {

namespace fs = std::filesystem;
using Testing::Md5Hex;
using Testing::TempFolder;
using Testing::WriteBytes;
using Testing::WriteHashSets;

struct Event {
    bool scanned;
    std::string path;
    int32_t level;
    std::string error;
};

class Recorder : public detail::FileScanObserver {
  public:
    explicit Recorder(std::vector<Event>& events, std::function<void()> afterScanned = {})
        : events_(events), afterScanned_(std::move(afterScanned)) {}
    void OnFileScanning(const std::u16string& path) override {
        events_.push_back({false, platform::ToUtf8(path), -1, {}});
    }
    void OnFileScanned(const std::u16string& path, const ScanResult& result) override {
        events_.push_back({true, platform::ToUtf8(path), result.Level(), result.error});
        if (afterScanned_) afterScanned_();
    }

  private:
    std::vector<Event>& events_;
    std::function<void()> afterScanned_;
};

class FileScanTaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(db_);
        fs::create_directories(tree_);
    }
    void Load(std::string_view gms = {}) {
        WriteHashSets(db_, gms);
        ASSERT_TRUE(engine_.Initialize(platform::FromUtf8(db_.string())));
    }
    std::vector<Event> Run(const fs::path& path) {
        std::vector<Event> events;
        auto task = engine_.ScanFileAsync(platform::FromUtf8(path.string()), 7,
                                          std::make_unique<Recorder>(events));
        EXPECT_TRUE(task->WaitIdle(1));
        EXPECT_TRUE(task->IsIdle());
        return events;
    }

    TempFolder dir_;
    fs::path db_ = dir_.Path() / "db";
    fs::path tree_ = dir_.Path() / "tree";
    Engine engine_;
};

TEST_F(FileScanTaskTest, TreeIsWalkedBreadthFirstAndEveryFileReportedOnce) {
    Load();
    fs::create_directories(tree_ / "a" / "deep");
    fs::create_directories(tree_ / "b");
    WriteBytes(tree_ / "top.txt", "1");
    WriteBytes(tree_ / "a" / "mid.txt", "2");
    WriteBytes(tree_ / "b" / "mid2.txt", "3");
    WriteBytes(tree_ / "a" / "deep" / "low.txt", "4");

    const std::vector<Event> events = Run(tree_);
    ASSERT_EQ(events.size(), 8u);
    std::vector<std::string> order;
    for (size_t i = 0; i < events.size(); i += 2) {
        EXPECT_FALSE(events[i].scanned);  // each file: scanning, then scanned
        EXPECT_TRUE(events[i + 1].scanned);
        EXPECT_EQ(events[i].path, events[i + 1].path);
        EXPECT_EQ(events[i + 1].level, kClean);
        order.push_back(fs::path(events[i].path).filename().string());
    }
    EXPECT_EQ(order.front(), "top.txt");
    EXPECT_EQ(order.back(), "low.txt");
}

// A folder of the walk that cannot be opened is reported like a file without a verdict, so
// that a caller never takes a tree it did not see for clean; what it holds is not reached.
TEST_F(FileScanTaskTest, FolderThatCannotBeReadIsReportedUnscanned) {
    Load();
    fs::create_directories(tree_ / "closed");
    WriteBytes(tree_ / "open.txt", "1");
    WriteBytes(tree_ / "closed" / "inside.txt", "2");
    fs::permissions(dir_.Path(), fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(tree_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(tree_ / "open.txt", fs::perms::owner_all | fs::perms::others_read);
    fs::permissions(tree_ / "closed", fs::perms::owner_all);
    // Root reads every folder: the walk runs on this thread with another user's file rights.
    const bool root = ::geteuid() == 0;
    if (root) ::setfsgid(65534), ::setfsuid(65534);
    const std::vector<Event> events = Run(tree_);
    if (root) ::setfsuid(0), ::setfsgid(0);
    ASSERT_EQ(events.size(), 4u);
    std::map<std::string, Event> scanned;
    for (const Event& event : events) {
        if (event.scanned) scanned[fs::path(event.path).filename().string()] = event;
    }
    EXPECT_EQ(scanned.at("open.txt").level, kClean);
    EXPECT_EQ(scanned.at("closed").level, kNotScanned);
    EXPECT_EQ(scanned.at("closed").error, "the folder cannot be read: Permission denied");
}

TEST_F(FileScanTaskTest, SingleFileMissingPathAndNoObserver) {
    Load();
    WriteBytes(tree_ / "one", "x");
    EXPECT_EQ(Run(tree_ / "one").size(), 2u);
    EXPECT_TRUE(Run(tree_ / "missing").empty());

    auto quiet = engine_.ScanFileAsync(platform::FromUtf8(tree_.string()), 7, nullptr);
    EXPECT_FALSE(quiet->IsIdle());  // nothing runs before somebody waits
    EXPECT_TRUE(quiet->WaitIdle(-1));
    EXPECT_TRUE(quiet->IsIdle());
    EXPECT_TRUE(quiet->WaitIdle(-1));  // waiting again on finished work returns at once
}

TEST_F(FileScanTaskTest, LinksLoopsAndPipesNeitherHangNorRepeat) {
    Load();
    fs::create_directories(tree_ / "sub");
    WriteBytes(tree_ / "sub" / "file", "x");
    fs::create_directory_symlink(tree_, tree_ / "sub" / "back-to-top");
    fs::create_symlink(tree_ / "sub" / "file", tree_ / "link-to-file");
    ASSERT_EQ(::mkfifo((tree_ / "pipe").c_str(), 0600), 0);

    const std::vector<Event> events = Run(tree_);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(fs::path(events[1].path).filename(), "file");
}

// Each file of a walk is opened once and judged by that descriptor alone: one that became
// a link, a pipe or a folder after the listing is not followed, opened or waited on, and
// is reported unscanned; a scan of an open file reads that file, whatever its name is now.
TEST_F(FileScanTaskTest, FilesAreJudgedByTheirOneOpenDescriptor) {
    const std::string bad = "bytes of a known threat";
    Load(Md5Hex(bad) + " * Test.Name\n");
    WriteBytes(dir_.Path() / "threat", bad);
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> swaps = {
        {"link", [&](const fs::path& p) { fs::create_symlink(dir_.Path() / "threat", p); }},
        {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }},
    };
    for (const auto& [kind, swap] : swaps) {
        fs::remove_all(tree_);
        fs::create_directories(tree_);
        WriteBytes(tree_ / "a", "x");
        WriteBytes(tree_ / "b", "x");
        // Once the first file is judged, the other is replaced: the listing named it a file.
        std::vector<Event> events;
        auto task = engine_.ScanFileAsync(
            platform::FromUtf8(tree_.string()), 7,
            std::make_unique<Recorder>(events, [&] {
                if (events.size() != 2) return;
                const fs::path other = tree_ / (fs::path(events[1].path).filename() == "a" ? "b" : "a");
                fs::remove(other);
                swap(other);
            }));
        ASSERT_TRUE(task->WaitIdle(-1));
        ASSERT_EQ(events.size(), 4u) << kind;
        EXPECT_EQ(events[1].level, kClean) << kind;
        EXPECT_EQ(events[3].level, kNotScanned) << kind;
    }

    const fs::path gone = tree_ / "gone";
    WriteBytes(gone, bad);
    platform::UniqueFd fd(::open(gone.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    fs::remove(gone);
    const ScanResult result =
        engine_.ScanOpenFile(fd.Get(), bad.size(), u"/shown/name", 7);
    EXPECT_EQ(result.Level(), kInfected);
    EXPECT_EQ(result.path, u"/shown/name");
}

TEST_F(FileScanTaskTest, FileWhoseScanFailsIsStillReportedWithTheError) {
    const std::string bytes = "content whose lookup reads a damaged page";
    Load(Md5Hex(bytes) + " * Test.Name\n");
    // Move the part file's page area past its end, keeping the digest right, so the
    // lookup of this content fails inside the reader.
    namespace F = Data::Format;
    const fs::path part = db_ / "gms0000.cdb";
    std::vector<uint8_t> file = Velnor::Signatures::ReadFile(part);
    Testing::Put32(file, F::kPageAreaOffsetAt, static_cast<uint32_t>(file.size()));
    Testing::Resign(file);
    Velnor::Signatures::WriteFile(part, file);
    Engine damaged;
    ASSERT_TRUE(damaged.Initialize(platform::FromUtf8(db_.string())));
    WriteBytes(tree_ / "victim", bytes);
    ASSERT_THROW(damaged.ScanFile(platform::FromUtf8((tree_ / "victim").string()), 7),
                 std::runtime_error);

    std::vector<Event> events;
    auto task = damaged.ScanFileAsync(platform::FromUtf8(tree_.string()), 7,
                                      std::make_unique<Recorder>(events));
    task->WaitIdle(-1);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[1].scanned);
    EXPECT_EQ(events[1].level, kNotScanned);
    EXPECT_FALSE(events[1].error.empty());
}

TEST_F(FileScanTaskTest, CancelStopsScanningAndStillReportsEveryQueuedFileAsCancelled) {
    Load();
    for (int i = 0; i < 4; ++i) WriteBytes(tree_ / ("file" + std::to_string(i)), "x");

    // Cancelled after the first verdict: the other files are reported, none is scanned.
    std::vector<Event> events;
    detail::FileScanTaskImpl* running = nullptr;
    auto task = engine_.ScanFileAsync(platform::FromUtf8(tree_.string()), 7,
                                      std::make_unique<Recorder>(events, [&] {
                                          running->Cancel();
                                      }));
    running = task.get();
    ASSERT_TRUE(task->WaitIdle(-1));
    ASSERT_EQ(events.size(), 8u);
    EXPECT_EQ(events[1].level, kClean);
    EXPECT_TRUE(events[1].error.empty());
    for (size_t i = 2; i < events.size(); i += 2) {
        EXPECT_EQ(events[i].path, events[i + 1].path);
        EXPECT_EQ(events[i + 1].level, kNotScanned) << events[i].path;
        EXPECT_EQ(events[i + 1].error, detail::FileScanTaskImpl::kCancelledError);
    }

    // Cancelled before anybody waited: a file task still reports its file, as cancelled;
    // a folder task walks nothing.
    std::vector<Event> single;
    auto file = engine_.ScanFileAsync(platform::FromUtf8((tree_ / "file0").string()), 7,
                                      std::make_unique<Recorder>(single));
    file->Cancel();
    ASSERT_TRUE(file->WaitIdle(-1));
    ASSERT_EQ(single.size(), 2u);
    EXPECT_EQ(single[1].level, kNotScanned);
    EXPECT_EQ(single[1].error, detail::FileScanTaskImpl::kCancelledError);

    std::vector<Event> folder;
    auto walk = engine_.ScanFileAsync(platform::FromUtf8(tree_.string()), 7,
                                      std::make_unique<Recorder>(folder));
    walk->Cancel();
    ASSERT_TRUE(walk->WaitIdle(-1));
    EXPECT_TRUE(walk->IsIdle());
    EXPECT_TRUE(folder.empty());
}

}  // namespace
}  // namespace Umbrane
