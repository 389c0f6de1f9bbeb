#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/thread_state.h"
#include "platform/testing/wait_until.h"
#include "platform/text.h"
#include "support/database_fixture.h"
#include "support/scan_fixture.h"
#include "umbrane/engine.h"
#include "umbrane/file_scan_task.h"

namespace Umbrane {
namespace {

namespace fs = std::filesystem;

class Counter : public detail::FileScanObserver {
  public:
    void OnFileScanning(const std::u16string&) override {}
    void OnFileScanned(const std::u16string& path, const ScanResult& result) override {
        std::lock_guard lock(lock_);
        paths.insert(path);
        ++calls;
        clean += result.Level() == kClean;
        cancelled += result.error == detail::FileScanTaskImpl::kCancelledError;
        if (calls == cancelAfter && task != nullptr) task->Cancel();
    }
    std::mutex lock_;
    std::set<std::u16string> paths;
    size_t calls = 0;
    size_t clean = 0;
    size_t cancelled = 0;
    size_t cancelAfter = 0;  // the verdict after which the task is cancelled; 0: never
    detail::FileScanTaskImpl* task = nullptr;
};

// A tree of `folders` folders holding `files` files each, and a signature set beside it.
void MakeTree(const fs::path& dir, int folders, int files) {
    const fs::path tree = dir / "tree";
    for (int f = 0; f < folders; ++f) {
        fs::create_directories(tree / std::to_string(f) / "inner");
        for (int i = 0; i < files / 2; ++i) {
            Testing::WriteBytes(tree / std::to_string(f) / std::to_string(i), std::to_string(i));
            Testing::WriteBytes(tree / std::to_string(f) / "inner" / std::to_string(i), "x");
        }
    }
    Testing::WriteHashSets(dir, "");
}

TEST(FileScanTaskMt, SeveralWaitersShareTheWorkAndAllReturnWhenItIsDone) {
    Testing::TempFolder dir;
    const fs::path tree = dir.Path() / "tree";
    constexpr int kFolders = 8, kFiles = 40;
    MakeTree(dir.Path(), kFolders, kFiles);
    Engine engine;
    ASSERT_TRUE(engine.Initialize(platform::FromUtf8(dir.Path().string())));

    auto counter = std::make_unique<Counter>();
    Counter& seen = *counter;
    auto task = engine.ScanFileAsync(platform::FromUtf8(tree.string()), 7, std::move(counter));
    std::atomic<int> shortReturns{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < 4; ++t) {
        waiters.emplace_back([&] {
            task->WaitIdle(1);
            std::lock_guard lock(seen.lock_);
            if (seen.calls != size_t{kFolders * kFiles}) ++shortReturns;
        });
    }
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(shortReturns.load(), 0);
    EXPECT_EQ(seen.calls, size_t{kFolders * kFiles});
    EXPECT_EQ(seen.paths.size(), size_t{kFolders * kFiles});
    EXPECT_EQ(seen.clean, size_t{kFolders * kFiles});
    EXPECT_TRUE(task->IsIdle());
}

TEST(FileScanTaskMt, CancelWhileSeveralThreadsScanEndsTheWorkForAll) {
    Testing::TempFolder dir;
    constexpr int kFolders = 8, kFiles = 40;
    MakeTree(dir.Path(), kFolders, kFiles);
    Engine engine;
    ASSERT_TRUE(engine.Initialize(platform::FromUtf8(dir.Path().string())));

    auto counter = std::make_unique<Counter>();
    Counter& seen = *counter;
    seen.cancelAfter = 10;
    auto task = engine.ScanFileAsync(platform::FromUtf8((dir.Path() / "tree").string()), 7,
                                     std::move(counter));
    seen.task = task.get();
    std::vector<std::thread> waiters;
    for (int t = 0; t < 4; ++t) waiters.emplace_back([&] { task->WaitIdle(-1); });
    for (std::thread& t : waiters) t.join();
    EXPECT_TRUE(task->IsIdle());
    EXPECT_EQ(seen.paths.size(), seen.calls);  // nothing reported twice
    EXPECT_LE(seen.calls, size_t{kFolders * kFiles});
    EXPECT_EQ(seen.clean + seen.cancelled, seen.calls);
    EXPECT_GE(seen.clean, 10u);
    EXPECT_GT(seen.cancelled, 0u);
}

// Holds each file's scan until the test lets it go.
class Gate : public detail::FileScanObserver {
  public:
    void OnFileScanning(const std::u16string&) override {
        std::unique_lock hold(lock_);
        ++scanning;
        changed_.notify_all();
        changed_.wait(hold, [&] { return open; });
    }
    void OnFileScanned(const std::u16string&, const ScanResult&) override {}
    void WaitScanning() {
        std::unique_lock hold(lock_);
        changed_.wait(hold, [&] { return scanning > 0; });
    }
    void Open() {
        std::lock_guard hold(lock_);
        open = true;
        changed_.notify_all();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    int scanning = 0;
    bool open = false;
};

TEST(FileScanTaskMt, AWaiterWithNothingToRunSleepsUntilTheLastItemEnds) {
    Testing::TempFolder dir;
    Testing::WriteHashSets(dir.Path(), "");
    const fs::path file = dir.Path() / "one";
    Testing::WriteBytes(file, "one file");
    Engine engine;
    ASSERT_TRUE(engine.Initialize(platform::FromUtf8(dir.Path().string())));
    auto gate = std::make_unique<Gate>();
    Gate& held = *gate;
    auto task = engine.ScanFileAsync(platform::FromUtf8(file.string()), 7, std::move(gate));
    std::thread scanner([&] { task->WaitIdle(-1); });
    held.WaitScanning();
    std::atomic<pid_t> idle{0};
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        idle = static_cast<pid_t>(::syscall(SYS_gettid));
        task->WaitIdle(-1);
        returned = true;
    });
    // Nothing queued, one item running elsewhere: the waiter sleeps until it ends.
    EXPECT_TRUE(testing_support::WaitUntil([&] { return idle != 0 && testing_support::SleepsInCall(idle, SYS_futex); }));
    EXPECT_FALSE(returned);
    held.Open();
    scanner.join();
    waiter.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(task->IsIdle());
}

}  // namespace
}  // namespace Umbrane
