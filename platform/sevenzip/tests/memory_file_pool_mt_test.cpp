// The process bound of memory files: who waits for room and who is refused, so that no two
// trees of extractions ever wait on each other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/sevenzip/archive.h"

namespace {

using SevenZipArchive::ExtractTotals;
using SevenZipArchive::MemoryFilePool;
using namespace std::chrono_literals;

const std::function<bool()> kNever;

// A take that must wait: started on a thread of its own; ready() tells whether it returned.
class PendingTake {
  public:
    PendingTake(MemoryFilePool& pool, ExtractTotals& tree, uint64_t bytes,
                std::function<bool()> stopped = {})
        : result_(std::async(std::launch::async, [&pool, &tree, bytes, stopped] {
              return pool.Take(tree, bytes, stopped);
          })) {}
    bool Returned() { return result_.wait_for(0s) == std::future_status::ready; }
    bool Get() { return result_.get(); }

  private:
    std::future<bool> result_;
};

TEST(MemoryFilePool, RoomIsTakenAndGivenBackPerTree) {
    MemoryFilePool pool(100);
    ExtractTotals a, b;
    EXPECT_TRUE(pool.Take(a, 60, kNever));
    EXPECT_TRUE(pool.Take(b, 40, kNever));
    EXPECT_EQ(pool.InUse(), 100u);
    EXPECT_EQ(a.memoryHeld, 60u);
    // More than the limit can never fit, with what the tree holds: refused at once.
    EXPECT_FALSE(pool.Take(a, 41, kNever));
    EXPECT_FALSE(pool.Take(b, 61, kNever));
    pool.Give(a, 60);
    pool.Give(b, 40);
    EXPECT_EQ(pool.InUse(), 0u);
    EXPECT_EQ(a.memoryHeld + b.memoryHeld, 0u);
}

// A tree that holds nothing waits for room; one that holds some, and is not the oldest
// holder, is refused; the oldest holder waits while the others make way.
TEST(MemoryFilePool, OnlyTreesThatKeepNobodyWaitingWait) {
    MemoryFilePool pool(100);
    ExtractTotals oldest, younger, empty;
    ASSERT_TRUE(pool.Take(oldest, 50, kNever));
    ASSERT_TRUE(pool.Take(younger, 50, kNever));

    PendingTake waiting(pool, empty, 20);
    EXPECT_FALSE(pool.Take(younger, 10, kNever));  // refused, not waiting
    PendingTake oldestWaits(pool, oldest, 30);
    // Neither may return before room comes: both wait on the pool's word.
    EXPECT_FALSE(waiting.Returned());
    EXPECT_FALSE(oldestWaits.Returned());
    pool.Give(younger, 50);
    EXPECT_TRUE(waiting.Get());
    EXPECT_TRUE(oldestWaits.Get());
    EXPECT_EQ(pool.InUse(), 100u);
    EXPECT_EQ(oldest.memoryHeld, 80u);
    pool.Give(oldest, 80);
    pool.Give(empty, 20);
    EXPECT_EQ(pool.InUse(), 0u);
}

// A waiting take ends when its stop says so, having taken nothing.
TEST(MemoryFilePool, AWaitEndsAtItsStop) {
    MemoryFilePool pool(10);
    ExtractTotals full, waiting;
    ASSERT_TRUE(pool.Take(full, 10, kNever));
    std::atomic<bool> stop{false};
    PendingTake take(pool, waiting, 5, [&stop] { return stop.load(); });
    EXPECT_FALSE(take.Returned());
    stop = true;
    EXPECT_FALSE(take.Get());
    EXPECT_EQ(waiting.memoryHeld, 0u);
    EXPECT_EQ(pool.InUse(), 10u);
    pool.Give(full, 10);
}

}  // namespace
