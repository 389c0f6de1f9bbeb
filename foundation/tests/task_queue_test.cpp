#include "kestrin/concurrency/task_queue.h"

#include <gtest/gtest.h>

#include <vector>

using Kestrin::Concurrency::ChooseSubQueue;

namespace {

struct FakeQueue {
    bool idle;
    std::size_t count;
    bool IsIdle() const { return idle; }
    std::size_t Count() const { return count; }
};

}  // namespace

TEST(ChooseSubQueueTest, Table) {
    struct Case {
        const char* what;
        std::vector<FakeQueue> queues;
        std::size_t chosen;
    };
    const Case cases[] = {
        {"all idle and empty: the first", {{true, 0}, {true, 0}, {true, 0}}, 0},
        {"first busy: the next idle one", {{false, 0}, {true, 0}, {true, 0}}, 1},
        {"all busy: fewest waiting", {{false, 3}, {false, 1}, {false, 2}}, 1},
        {"all busy, equal: the earlier", {{false, 2}, {false, 1}, {false, 1}}, 1},
        {"all busy, none waiting: the first", {{false, 0}, {false, 0}}, 0},
        // Idle with a task just pushed: skipped by the first pass, load 0 in the second.
        {"idle with a waiting task", {{false, 1}, {true, 1}, {false, 1}}, 1},
        {"idle with tasks loses to a later idle empty one", {{true, 2}, {false, 0}, {true, 0}}, 2},
        {"one queue", {{false, 9}}, 0},
    };
    for (const Case& c : cases) {
        std::vector<FakeQueue> queues = c.queues;
        EXPECT_EQ(ChooseSubQueue(queues) - queues.data(), static_cast<long>(c.chosen)) << c.what;
    }
}
