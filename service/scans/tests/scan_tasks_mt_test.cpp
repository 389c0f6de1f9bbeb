#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "velnor/scans/scan_tasks.h"

namespace {

TEST(ScanTaskIdSourceTest, IdsStayStrictlyIncreasingWithinOneTickAndAcrossThreads) {
    ScanTaskIdSource source;
    EXPECT_EQ(source.Next(1000), 1000u);
    EXPECT_EQ(source.Next(1000), 1001u);  // same tick
    EXPECT_EQ(source.Next(500), 1002u);   // clock set back
    EXPECT_EQ(source.Next(5000), 5000u);

    constexpr int kThreads = 8;
    constexpr int kEach = 5000;
    std::vector<std::vector<uint64_t>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) taken[t].push_back(source.Next());
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::vector<uint64_t> all;
    for (const auto& ids : taken) {
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        all.insert(all.end(), ids.begin(), ids.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_GT(all.front(), ScanTaskIdSource::FileTimeNow() - uint64_t{600} * 10000000);
}

TEST(ScanTaskRegistryTest, RequestsAndWorkersShareTheRegistry) {
    ScanTaskRegistry registry;
    constexpr uint64_t kTasks = 64;
    std::vector<std::thread> threads;
    // Request side: tasks come, are paused twice, resumed once, some are stopped.
    threads.emplace_back([&] {
        for (uint64_t id = 1; id <= kTasks; ++id) {
            registry.AddScanTask({id % 2 ? 5 : 1, id, {}, {}, 0});
            registry.AddPausedTask(id);
            registry.AddPausedTask(id);
            registry.RemovePausedTask(id);
            if (id % 4 == 0) registry.AddStopRequest(id);
        }
    });
    // Worker side: progress for every task, read back.
    for (int w = 0; w < 3; ++w) {
        threads.emplace_back([&, w] {
            for (uint64_t id = 1; id <= kTasks; ++id) {
                for (int64_t step = 0; step < 20; ++step) {
                    registry.UpdateTaskProgress(id, u"/file", {step, w, step, 20});
                    (void)registry.IsTaskPaused(id);
                    (void)registry.IsStopRequested(id);
                    (void)registry.FindTaskProgress(id);
                    (void)registry.IsScanTypeRunning(5);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(registry.RunningCount(), kTasks);
    for (uint64_t id = 1; id <= kTasks; ++id) {
        EXPECT_TRUE(registry.IsTaskPaused(id)) << id;
        EXPECT_EQ(registry.IsStopRequested(id), id % 4 == 0);
        ASSERT_TRUE(registry.FindTaskProgress(id));
        EXPECT_EQ(registry.FindTaskProgress(id)->Values[0], 19);
    }
    // Ending a task takes one of its pause entries with it and its record goes.
    registry.RemoveRunningTask(3);
    registry.RemoveTaskProgress(3);
    EXPECT_FALSE(registry.FindRunningTask(3));
    EXPECT_FALSE(registry.IsTaskPaused(3));
    EXPECT_FALSE(registry.FindTaskProgress(3));
    EXPECT_TRUE(registry.FindTaskProgress(4));
}

}  // namespace
