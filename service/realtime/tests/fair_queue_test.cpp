#include "fair_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace Velnor::Realtime {
namespace {

// Round robin by user, each user within its share of jobs taken and not done.
TEST(FairQueueTest, UsersTakeTurnsAndNoneTakesMoreThanItsShare) {
    FairQueue<int> queue(2);
    for (int job = 0; job < 5; ++job) queue.Push(100, job);
    queue.Push(200, 50);
    std::vector<int> taken;
    while (std::optional<int> job = queue.Pop()) taken.push_back(*job);
    EXPECT_EQ(taken, (std::vector<int>{0, 50, 1}));
    // One of the flood's jobs done: its next may go, and no more.
    EXPECT_TRUE(queue.Done(100));
    EXPECT_EQ(queue.Pop(), 2);
    EXPECT_EQ(queue.Pop(), std::nullopt);
    EXPECT_FALSE(queue.Done(200));
    EXPECT_EQ(queue.Size(), 2u);
}

// The idle users' places go once there are many, never the place of a user whose jobs are
// taken: its share would start again from nothing.
TEST(FairQueueTest, SweepingIdleUsersKeepsABusyUsersShare) {
    FairQueue<int> queue(2);
    queue.Push(7, 1);
    queue.Push(7, 2);
    ASSERT_EQ(queue.Pop(), 1);
    ASSERT_EQ(queue.Pop(), 2);
    for (uid_t user = 1000; user < 1600; ++user) {
        queue.Push(user, int(user));
        ASSERT_EQ(queue.Pop(), int(user));
        EXPECT_FALSE(queue.Done(user));
    }
    queue.Push(7, 3);
    EXPECT_EQ(queue.Pop(), std::nullopt);
    EXPECT_TRUE(queue.Done(7));
    EXPECT_EQ(queue.Pop(), 3);
}

}  // namespace
}  // namespace Velnor::Realtime
