// The scan cache under many threads at once: lookups, stores, removals, running-scan marks
// and saves of one volume table, with no lost record and no torn answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/testing/temp_folder.h"
#include "platform/text.h"
#include "velnor/judging/scan_cache.h"

namespace Velnor::Protection {
namespace {

TEST(ScanCacheThreads, ParallelOperationsOnOneTable) {
    testing_support::TempFolder dir;
    ScanCache cache;
    cache.SetCacheFolder(platform::FromUtf8(dir.Join("Cache")));
    constexpr int kThreads = 8;
    constexpr int kFilesPerThread = 16;
    std::vector<std::vector<FileState>> states(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        for (int f = 0; f < kFilesPerThread; ++f) {
            dir.WriteFile("t" + std::to_string(t) + "/f" + std::to_string(f), "MZ");
        }
    }
    // Wait until the files' change times have settled, then take their states.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int t = 0; t < kThreads; ++t) {
        for (int f = 0; f < kFilesPerThread; ++f) {
            const auto path = platform::FromUtf8(dir.Join("t" + std::to_string(t) + "/f" + std::to_string(f)));
            for (;;) {
                auto state = cache.Snapshot(path);
                ASSERT_TRUE(state);
                if (state->settled) {
                    states[t].push_back(*state);
                    break;
                }
                ASSERT_LT(std::chrono::steady_clock::now(), deadline);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 52; ++round) {
                for (const FileState& state : states[t]) {
                    cache.Add(state, CachedVerdictCode::BeingScanned, round);
                    if (cache.Lookup(state).code != CachedVerdictCode::BeingScanned) ++wrong;
                    cache.Add(state, round % 2 ? CachedVerdictCode::Clean : CachedVerdictCode::Trusted,
                              round);
                    const ScanCacheEntry entry = cache.Lookup(state);
                    if (entry.databaseVersion != round || entry.size != state.size) ++wrong;
                    if (round % 5 == 4) cache.Remove(state);
                }
                if (t == 0 && round % 10 == 0) cache.SaveTables(false);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);

    // Every thread's last round (51) stored "clean"; a restart finds them all.
    cache.SaveTables(false);
    ScanCache restarted;
    restarted.SetCacheFolder(platform::FromUtf8(dir.Join("Cache")));
    for (const auto& perThread : states) {
        for (const FileState& state : perThread) {
            EXPECT_EQ(restarted.Lookup(state).code, CachedVerdictCode::Clean);
        }
    }
}

}  // namespace
}  // namespace Velnor::Protection
