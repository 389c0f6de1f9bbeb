// The scan worker's pool: a task whose run throws ends there with a line in the service's
// log, and the thread that ran it goes on to the next task.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "scan_pool.h"

namespace {

using Velnor::Scans::ScanPool;
using Velnor::Seams::ScanTask;

TEST(ScanPoolTest, ARunThatThrowsIsLoggedAndTheThreadGoesOn) {
    std::mutex lock;
    std::vector<std::string> lines;
    std::vector<uint64_t> ran;
    {
        ScanPool pool(
            1,
            [&](ScanTask& task) {
                {
                    std::lock_guard hold(lock);
                    ran.push_back(task.TaskId);
                }
                if (task.TaskId == 1) throw std::runtime_error("the walk's folder went away");
                if (task.TaskId == 2) throw 42;
            },
            [&](std::string_view line) {
                std::lock_guard hold(lock);
                lines.emplace_back(line);
            });
        for (uint64_t id : {1, 2, 3}) {
            ScanTask task;
            task.TaskId = id;
            task.Owner = 0;
            pool.Submit(task);
        }
        pool.Stop();  // hands out what was queued first
    }
    EXPECT_EQ(ran, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Scan task 1 ended by an error its run did not handle: the walk's folder went away",
                         "Scan task 2 ended by an error its run did not handle: an unknown error"}));
}

}  // namespace
