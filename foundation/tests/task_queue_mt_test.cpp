#include <sys/syscall.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kestrin/concurrency/task_queue.h"
#include "platform/testing/wait_until.h"

using namespace std::chrono_literals;
using namespace Kestrin::Concurrency;

namespace {

// A work item as the queues see one: a copyable value with a shared wait handle.
struct Job {
    int id = 0;
    bool throws = false;
    WaitHandle gate;  // when set: processing waits for it (or the test's stop event)
};

// Records which thread ran which job; any job can be held at its gate.
class RecordingWorker final : public Worker<Job> {
  public:
    // A test that fails at a gate still ends promptly.
    ~RecordingWorker() override {
        stop.Set();
        Stop();
    }

    void Process(Job& job) override {
        running.fetch_add(1);
        if (job.gate) WaitHandle::WaitAny({job.gate, stop}, 10s);
        {
            std::lock_guard<std::mutex> hold(mutex);
            thread_of[job.id] = std::this_thread::get_id();
            order.push_back(job.id);
        }
        running.fetch_sub(1);
        if (job.throws) throw std::runtime_error("job failed");
    }

    std::map<int, std::thread::id> ThreadOf() {
        std::lock_guard<std::mutex> hold(mutex);
        return thread_of;
    }
    std::size_t Done() {
        std::lock_guard<std::mutex> hold(mutex);
        return order.size();
    }

    ManualResetEvent stop;  // releases every gate
    std::atomic<int> running{0};
    std::mutex mutex;
    std::map<int, std::thread::id> thread_of;
    std::vector<int> order;
};

// Polls predicate until it holds or the deadline passes.
bool Eventually(const std::function<bool()>& predicate) {
    return testing_support::WaitUntil(predicate, 30s, std::chrono::milliseconds(0));
}

// A sub-queue counts as busy until its thread first waits; the tests that follow a task
// to its sub-queue start from all of them waiting.
bool AllSubQueuesIdleAndEmpty(RecordingWorker& worker) {
    for (const auto& queue : worker.Queue().SubQueues()) {
        if (!queue.IsIdle() || queue.Count() != 0) return false;
    }
    return worker.Queue().IsIdle() && worker.Queue().Count() == 0;
}

}  // namespace

TEST(TaskQueueMtTest, IdleFirstSubQueueTakesEachTaskAndBusyOneIsPassedOver) {
    RecordingWorker worker;
    worker.Start(16);
    ASSERT_TRUE(Eventually([&] { return AllSubQueuesIdleAndEmpty(worker); }));
    worker.Push(Job{1});
    ASSERT_TRUE(Eventually([&] { return worker.Done() == 1 && AllSubQueuesIdleAndEmpty(worker); }));
    worker.Push(Job{2});
    ASSERT_TRUE(Eventually([&] { return worker.Done() == 2 && AllSubQueuesIdleAndEmpty(worker); }));
    ManualResetEvent gate;
    worker.Push(Job{3, false, gate});
    ASSERT_TRUE(Eventually([&] { return worker.running.load() == 1; }));
    worker.Push(Job{4});
    ASSERT_TRUE(Eventually([&] { return worker.Done() == 3; }));
    gate.Set();
    worker.Stop();

    auto threads = worker.ThreadOf();
    EXPECT_EQ(threads[1], threads[2]);
    EXPECT_EQ(threads[1], threads[3]);
    EXPECT_NE(threads[3], threads[4]);
}

TEST(TaskQueueMtTest, SixteenRunAtOnceAndBacklogSpreadsByLoadTiesToEarlier) {
    RecordingWorker worker;
    worker.Start(16);
    ASSERT_TRUE(Eventually([&] { return AllSubQueuesIdleAndEmpty(worker); }));
    // One at a time, each running before the next comes: the idle flag and the count are
    // two reads, so a sub-queue whose thread is just taking its task can look idle and
    // empty to the next choice.
    ManualResetEvent gate;
    for (int id = 0; id < 16; ++id) {
        worker.Push(Job{id, false, gate});
        ASSERT_TRUE(Eventually([&] { return worker.running.load() == id + 1; }));
    }

    // Every sub-queue is busy with nothing waiting: loads are equal, so the backlog goes
    // round the sub-queues in order, one each, and the 33rd task to the first again.
    for (int id = 16; id < 33; ++id) {
        worker.Push(Job{id, false, gate});
        ASSERT_TRUE(Eventually([&] { return worker.Queue().Count() == 0; }));
    }
    ASSERT_TRUE(Eventually([&] { return worker.Queue().IsIdle(); }));
    std::vector<std::size_t> counts;
    for (const auto& queue : worker.Queue().SubQueues()) counts.push_back(queue.Count());
    std::vector<std::size_t> expected(16, 1);
    expected[0] = 2;
    EXPECT_EQ(counts, expected);

    gate.Set();
    worker.Stop();
    auto threads = worker.ThreadOf();
    ASSERT_EQ(threads.size(), 33u);
    std::set<std::thread::id> distinct;
    for (int id = 0; id < 16; ++id) distinct.insert(threads[id]);
    EXPECT_EQ(distinct.size(), 16u);
    for (int id = 16; id < 32; ++id) EXPECT_EQ(threads[id], threads[id - 16]) << id;
    EXPECT_EQ(threads[32], threads[0]);
}

// A burst that reaches sleeping sub-queues in one hand-out: a sub-queue given a task
// counts as busy with it, so the burst goes round them instead of piling onto the first
// (which still looks idle until it wakes).
TEST(TaskQueueMtTest, BurstToSleepingSubQueuesSpreadsOverThem) {
    std::mutex mutex;
    std::map<int, std::thread::id> thread_of;
    ConcurrentTaskQueue<Job> queue([&](Job& job) {
        std::lock_guard<std::mutex> hold(mutex);
        thread_of[job.id] = std::this_thread::get_id();
    });
    for (int i = 0; i < 16; ++i) queue.AddSubQueue();
    ASSERT_TRUE(Eventually([&] {
        for (const auto& sub : queue.SubQueues()) {
            if (!sub.IsIdle()) return false;
        }
        return true;
    }));
    for (int id = 0; id < 40; ++id) queue.Push(Job{id});  // waits for the start: one batch
    queue.Start();
    queue.Stop();

    ASSERT_EQ(thread_of.size(), 40u);
    std::map<std::thread::id, int> per_thread;
    for (const auto& [id, thread] : thread_of) ++per_thread[thread];
    EXPECT_EQ(per_thread.size(), 16u);
    for (const auto& [thread, count] : per_thread) EXPECT_LE(count, 3);
    // Round the sub-queues in order: the 17th task follows the first.
    EXPECT_EQ(thread_of[16], thread_of[0]);
    EXPECT_EQ(thread_of[33], thread_of[1]);
}

TEST(TaskQueueMtTest, StopDrainsEveryQueuedTask) {
    RecordingWorker worker;
    worker.Start(16);
    for (int id = 0; id < 500; ++id) worker.Push(Job{id});
    worker.Stop();
    EXPECT_EQ(worker.Done(), 500u);
    worker.Push(Job{500});  // after the stop a task stays queued, unprocessed
    EXPECT_EQ(worker.Done(), 500u);
}

TEST(TaskQueueMtTest, ThrowingTaskDoesNotStopTheOnesBehindIt) {
    std::vector<int> seen;
    {
        SerialTaskQueue<Job> queue([&](Job& job) {
            seen.push_back(job.id);
            if (job.throws) throw std::runtime_error("job failed");
            if (job.id == 3) throw 42;  // not even an exception class
        });
        for (int id = 0; id < 6; ++id) queue.Push(Job{id, id % 2 == 1});
        queue.Start();  // tasks pushed before the start wait for it
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5}));

    {
        SerialTaskQueue<int> queue(nullptr);  // an empty handler throws on every task
        queue.Start();
        queue.Push(1);
        queue.Push(2);
    }  // and the queue still stops cleanly
}

TEST(TaskQueueMtTest, QueueDestroyedFromItsOwnProcessDoesNotWaitForItself) {
    std::atomic<pid_t> worker{0};
    auto owner = std::make_shared<std::unique_ptr<SerialTaskQueue<int>>>();
    ManualResetEvent destroyed;
    std::atomic<int> processed{0};
    *owner = std::make_unique<SerialTaskQueue<int>>(
        [owner_ref = std::weak_ptr(owner), destroyed, &processed, &worker](int& value) {
            worker.store(static_cast<pid_t>(::syscall(SYS_gettid)));
            processed.fetch_add(1);
            if (value == 1) {
                if (auto o = owner_ref.lock()) o->reset();
                destroyed.Set();
            }
        });
    (*owner)->Push(1);
    (*owner)->Push(2);  // queued behind the destroying task: dropped with the queue
    (*owner)->Start();
    ASSERT_EQ(WaitHandle::WaitAny({destroyed}, 30s), 0);
    // Once the queue's own thread has ended, nothing more can be processed. (The process's
    // thread count is no measure: a sanitizer may start threads of its own meanwhile.)
    const std::string task = "/proc/self/task/" + std::to_string(worker.load());
    EXPECT_TRUE(Eventually([&] { return ::access(task.c_str(), F_OK) != 0; }));
    EXPECT_EQ(processed.load(), 1);
}
