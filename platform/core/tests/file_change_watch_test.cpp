// What the watch tells: every way one of its files can change, nothing of the folder's other
// files, and its own end once the folder is gone.
#include "platform/file_change_watch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Told {
public:
    platform::FileChangeWatch::Changed Callback() {
        return [this] {
            std::lock_guard hold(lock_);
            ++count_;
            changed_.notify_all();
        };
    }
    // Whether a change is told after `action` (waiting up to `limit` for it).
    bool After(const std::function<void()>& action, std::chrono::milliseconds limit) {
        std::unique_lock hold(lock_);
        const int before = count_;
        hold.unlock();
        action();
        hold.lock();
        return changed_.wait_for(hold, limit, [&] { return count_ > before; });
    }

    // Waits until a while passes with nothing told: one action's events may come in more
    // than one read, and a late one must not count for the next action.
    void Settle() {
        std::unique_lock hold(lock_);
        for (int seen = -1; seen != count_;) {
            seen = count_;
            changed_.wait_for(hold, 100ms, [&] { return count_ != seen; });
        }
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int count_ = 0;
};

TEST(FileChangeWatch, TellsEachChangeOfItsFilesUntilTheFolderGoes) {
    char pattern[] = "/tmp/velnor-watch-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    const auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(folder / name) << text;
    };
    write("main.db", "0");
    Told told;
    platform::FileChangeWatch watch(folder, {"main.db", "main.db-wal"}, told.Callback());
    ASSERT_TRUE(watch.Watching());

    struct Case {
        const char* what;
        std::function<void()> action;
        bool told;
    } cases[] = {
        {"written", [&] { write("main.db", "1"); }, true},
        {"a companion made", [&] { write("main.db-wal", "w"); }, true},
        {"a companion removed", [&] { fs::remove(folder / "main.db-wal"); }, true},
        {"another file written", [&] { write("other", "x"); }, false},
        {"another file renamed away", [&] { fs::rename(folder / "other", folder / "other2"); }, false},
        {"replaced by a rename", [&] { write("copy", "2"); fs::rename(folder / "copy", folder / "main.db"); }, true},
        {"renamed away", [&] { fs::rename(folder / "main.db", folder / "moved"); }, true},
    };
    for (const Case& c : cases) {
        // A change not told shows only as time passing: a short wait says enough there.
        told.Settle();
        EXPECT_EQ(told.After(c.action, c.told ? 10s : 200ms), c.told) << c.what;
    }
    EXPECT_TRUE(watch.Watching());
    EXPECT_TRUE(told.After([&] { fs::remove_all(folder); }, 10s)) << "folder removed";
    for (int i = 0; i < 1000 && watch.Watching(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(watch.Watching());
}

TEST(FileChangeWatch, AFolderThatCannotBeWatchedSaysSo) {
    platform::FileChangeWatch watch("/nonexistent/velnor-watch", {"main.db"}, [] {});
    EXPECT_FALSE(watch.Watching());
}

}  // namespace
