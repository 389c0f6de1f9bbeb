// Waking a task queue's worker: a worker that went to sleep between tasks is woken by
// every push and by a stop, from any number of threads, and no task is lost on the way.
// A lost wake-up shows as a wait that reaches its deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kestrin/concurrency/task_queue.h"

namespace {

using namespace std::chrono_literals;
using Kestrin::Concurrency::SerialTaskQueue;
using Kestrin::Concurrency::Worker;

constexpr auto kDeadline = 30s;

// Counts processed tasks; a waiter blocks until a count is reached or the deadline passes.
class Counter {
  public:
    void Add() {
        {
            std::lock_guard hold(lock_);
            ++count_;
        }
        changed_.notify_all();
    }
    bool WaitFor(long count) {
        std::unique_lock hold(lock_);
        return changed_.wait_for(hold, kDeadline, [&] { return count_ >= count; });
    }
    long Value() {
        std::lock_guard hold(lock_);
        return count_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    long count_ = 0;
};

class CountingWorker final : public Worker<long> {
  public:
    explicit CountingWorker(Counter& counter) : counter_(counter) {}
    ~CountingWorker() override { Stop(); }
    void Process(long&) override { counter_.Add(); }

  private:
    Counter& counter_;
};

// Each producer pushes one task and waits for it before the next, so the worker runs dry
// and goes to sleep between almost every pair of pushes; then all push at once.
TEST(TaskQueueWakeMtTest, EveryPushWakesASleepingWorkerFromAnyThread) {
    constexpr int kProducers = 4;
    constexpr long kEach = 500;
    Counter serialDone, workerDone;
    SerialTaskQueue<long> serial([&](long&) { serialDone.Add(); });
    serial.Start();
    CountingWorker worker(workerDone);
    worker.Start(16);

    std::atomic<long> pushed{0};
    std::atomic<bool> stuck{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
            for (long i = 0; i < kEach && !stuck; ++i) {
                const long n = pushed.fetch_add(1) + 1;
                serial.Push(i);
                worker.Push(i);
                // At least this producer's own task has been processed by both.
                if (!serialDone.WaitFor(n - kProducers + 1) ||
                    !workerDone.WaitFor(n - kProducers + 1)) {
                    stuck = true;
                }
            }
        });
    }
    for (std::thread& t : producers) t.join();
    ASSERT_FALSE(stuck) << "a push did not wake the worker";
    EXPECT_TRUE(serialDone.WaitFor(kProducers * kEach));
    EXPECT_TRUE(workerDone.WaitFor(kProducers * kEach));

    for (long i = 0; i < 10'000; ++i) {
        serial.Push(i);
        worker.Push(i);
    }
    serial.Stop();
    worker.Stop();
    EXPECT_EQ(serialDone.Value(), kProducers * kEach + 10'000);
    EXPECT_EQ(workerDone.Value(), kProducers * kEach + 10'000);
}

// A stop reaches a worker asleep on an empty list, and one that was never given a task.
TEST(TaskQueueWakeMtTest, StopWakesASleepingWorker) {
    for (int round = 0; round < 50; ++round) {
        Counter done;
        auto queue = std::make_unique<SerialTaskQueue<long>>([&](long&) { done.Add(); });
        queue->Start();
        if (round % 2 == 0) {
            queue->Push(round);
            ASSERT_TRUE(done.WaitFor(1));
        }
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            queue->Stop();
            stopped = true;
        });
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        while (!stopped && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        if (!stopped) {
            stopper.detach();  // still blocked: leave it and the queue rather than hang
            (void)queue.release();
            FAIL() << "a stop did not wake the worker, round " << round;
        }
        stopper.join();
    }
}

}  // namespace
