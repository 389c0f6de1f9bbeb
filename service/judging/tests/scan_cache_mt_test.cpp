// The scan cache under many threads at once: lookups, stores, removals, running-scan marks
// and saves of one volume table, with no lost record and no torn answer; and the wait for a
// running scan, which the scan's end wakes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/testing/temp_folder.h"
#include "platform/text.h"
#include "velnor/engine/engine_library.h"
#include "velnor/judging/scan_cache.h"

namespace Velnor::Judging {
namespace {

TEST(ScanCacheThreads, ParallelOperationsOnOneTable) {
    testing_support::TempFolder dir;
    Velnor::Engine::EngineLibrary engine;
    ScanCache cache(engine);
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
                    cache.Add(state, VerdictFiles::CachedVerdictCode::BeingScanned, round);
                    if (cache.Lookup(state).code != VerdictFiles::CachedVerdictCode::BeingScanned)
                        ++wrong;
                    cache.Add(state,
                              round % 2 ? VerdictFiles::CachedVerdictCode::Clean
                                        : VerdictFiles::CachedVerdictCode::Trusted,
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
    ScanCache restarted(engine);
    restarted.SetCacheFolder(platform::FromUtf8(dir.Join("Cache")));
    for (const auto& perThread : states) {
        for (const FileState& state : perThread) {
            EXPECT_EQ(restarted.Lookup(state).code, VerdictFiles::CachedVerdictCode::Clean);
        }
    }
}

// A file whose state has settled, so that a verdict may be kept for it.
FileState SettledState(ScanCache& cache, const std::u16string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        auto state = cache.Snapshot(path);
        if (!state || state->settled || std::chrono::steady_clock::now() > deadline) return state.value_or(FileState{});
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Waiters for a running scan get its verdict when it ends, or its mark when it goes without
// one, however long they would have waited; a scan that does not end within the wait is
// still running for them.
TEST(ScanCacheThreads, AWaitForARunningScanEndsWithTheScan) {
    testing_support::TempFolder dir;
    Velnor::Engine::EngineLibrary engine;
    ScanCache cache(engine);
    cache.SetCacheFolder(platform::FromUtf8(dir.Join("Cache")));
    const FileState judged = SettledState(cache, platform::FromUtf8(dir.WriteFile("judged", "MZ")));
    const FileState dropped = SettledState(cache, platform::FromUtf8(dir.WriteFile("dropped", "MZ")));
    ASSERT_TRUE(judged.settled && dropped.settled);

    for (const auto& [state, end] : {std::pair{judged, VerdictFiles::CachedVerdictCode::Clean},
                                     std::pair{dropped, VerdictFiles::CachedVerdictCode::None}}) {
        cache.Add(state, VerdictFiles::CachedVerdictCode::BeingScanned, 7);
        std::atomic<int> waiting{0};
        std::vector<ScanCacheEntry> seen(3);
        std::vector<std::thread> waiters;
        for (ScanCacheEntry& entry : seen) {
            waiters.emplace_back([&, state = state] {
                ++waiting;
                entry = cache.WaitWhileBeingScanned(state, std::chrono::seconds(60));
            });
        }
        while (waiting < 3) std::this_thread::yield();
        cache.Add(state, end, 7);
        for (std::thread& waiter : waiters) waiter.join();
        for (const ScanCacheEntry& entry : seen) EXPECT_EQ(entry.code, end);
    }

    cache.Add(judged, VerdictFiles::CachedVerdictCode::BeingScanned, 7);
    EXPECT_EQ(cache.WaitWhileBeingScanned(judged, std::chrono::milliseconds(10)).code,
              VerdictFiles::CachedVerdictCode::BeingScanned);
}

}  // namespace
}  // namespace Velnor::Judging
