// The scan worker's turns: users take turns whatever one of them queued, a user other than
// root never runs more than its share of the places at once and all of them together leave
// root's places free, paused tasks hold no place, and a stop hands out what was queued
// before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "scan_turns.h"

namespace {

using Velnor::Scans::ScanTurns;

TEST(ScanTurnsTest, UsersTakeTurnsWhateverOneOfThemQueued) {
    ScanTurns<int> turns(2);
    for (int i = 0; i < 100; ++i) turns.Push(65534, i);
    turns.Push(1000, 1);
    turns.Push(0, 2);
    // One thread: the first three tasks come from three users, the flood's only once.
    std::map<uid_t, int> first;
    for (int i = 0; i < 3; ++i) {
        auto next = turns.Take();
        ASSERT_TRUE(next);
        ++first[next->first];
        turns.Done(next->first);
    }
    EXPECT_EQ(first, (std::map<uid_t, int>{{0, 1}, {1000, 1}, {65534, 1}}));
}

TEST(ScanTurnsTest, AUserBeyondItsShareWaitsAndRootDoesNot) {
    ScanTurns<int> turns(2);
    for (int i = 0; i < 3; ++i) turns.Push(65534, i);
    for (int i = 0; i < 3; ++i) turns.Push(0, i);
    std::vector<uid_t> taken;
    for (int i = 0; i < 5; ++i) taken.push_back(turns.Take()->first);  // none ends
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, (std::vector<uid_t>{0, 0, 0, 65534, 65534}));
    // The user's third starts once one of its two has ended.
    std::atomic<bool> started{false};
    std::thread waiter([&] {
        auto next = turns.Take();
        started = next && next->first == 65534;
    });
    turns.Done(65534);
    waiter.join();
    EXPECT_TRUE(started);
}

// Sixteen places, four users with four tasks each and more queued: together they hold
// twelve, root's tasks take the other four at once, and a user's paused task going on
// waits for another user's end, not for root's.
TEST(ScanTurnsTest, UsersTogetherLeaveAQuarterOfThePlacesToRoot) {
    ScanTurns<int> turns(4, 16);
    for (uid_t user = 1001; user <= 1004; ++user)
        for (int i = 0; i < 6; ++i) turns.Push(user, i);
    std::map<uid_t, int> held;
    for (int i = 0; i < 12; ++i) ++held[turns.Take()->first];
    EXPECT_EQ(held, (std::map<uid_t, int>{{1001, 3}, {1002, 3}, {1003, 3}, {1004, 3}}));
    for (int i = 0; i < 4; ++i) turns.Push(0, i);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(turns.Take()->first, 0u);

    // The place a paused task gives up goes to another user's task.
    turns.Park(1001);
    const uid_t user = turns.Take()->first;
    EXPECT_NE(user, 0u);
    turns.Done(0);
    std::atomic<bool> resumed{false};
    std::thread resumer([&] {
        turns.Resume(1001);
        resumed = true;
    });
    // Root's next task takes the place root's left; the resume waits for a user's end.
    turns.Push(0, 4);
    EXPECT_EQ(turns.Take()->first, 0u);
    EXPECT_FALSE(resumed);
    turns.Done(user);
    resumer.join();
    EXPECT_TRUE(resumed);
}

// Two places, both taken by one user's tasks that are then paused: root's task and another
// user's start at once; a paused task that goes on takes a place again.
TEST(ScanTurnsTest, PausedTasksHoldNoPlaceAndTakeOneAgainToGoOn) {
    ScanTurns<int> turns(2, 2);
    turns.Push(65534, 1);
    turns.Push(65534, 2);
    ASSERT_EQ(turns.Take()->second, 1);
    ASSERT_EQ(turns.Take()->second, 2);
    turns.Park(65534);
    turns.Park(65534);
    turns.Push(0, 3);
    turns.Push(1000, 4);
    std::vector<int> started{turns.Take()->second, turns.Take()->second};
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<int>{3, 4}));

    // No place is free: the resume waits for root's task to end, then holds that place,
    // so that a task queued meanwhile starts only when the resumed one ends.
    std::thread resumer([&] { turns.Resume(65534); });
    turns.Done(0);
    resumer.join();
    turns.Push(1000, 5);
    std::atomic<int> taken{0};
    std::thread taker([&] {
        auto next = turns.Take();
        taken = next ? next->second : -1;
    });
    turns.Done(65534);
    taker.join();
    EXPECT_EQ(taken.load(), 5);
}

TEST(ScanTurnsTest, ManyThreadsKeepEveryUserWithinItsShareAndDrainOnStop) {
    constexpr size_t kShare = 3;
    ScanTurns<int> turns(kShare);
    std::mutex lock;
    std::map<uid_t, size_t> running, highest;
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
        threads.emplace_back([&] {
            while (auto next = turns.Take()) {
                {
                    std::lock_guard hold(lock);
                    size_t& now = ++running[next->first];
                    highest[next->first] = std::max(highest[next->first], now);
                }
                std::this_thread::yield();
                {
                    std::lock_guard hold(lock);
                    --running[next->first];
                }
                ++done;
                turns.Done(next->first);
            }
        });
    }
    for (int i = 0; i < 200; ++i) turns.Push(static_cast<uid_t>(1000 + i % 4), i);
    turns.Stop();
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(done.load(), 200);
    for (const auto& [user, most] : highest) EXPECT_LE(most, kShare) << user;
}

}  // namespace
