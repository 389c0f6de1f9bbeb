// Throughput of the task queues: a batch of tasks pushed through a running worker with
// one, four and sixteen sub-queues and through one running serial queue, timed until the
// last task is processed (per task: items_per_second); and, apart, the cost of starting
// and stopping each (threads made and joined).
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include "kestrin/concurrency/task_queue.h"

namespace {

struct Item {
    long id;
    std::string label;  // a task is a value with some heap behind it
};

// Counts processed tasks; the thread that waits for a count sleeps until the task that
// reaches it wakes it, so that waiting takes no core from the queues.
struct Sink {
    void Add() {
        if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == target.load()) {
            reached.store(true);
            reached.notify_one();
        }
    }
    void WaitFor(long count) {
        reached.store(false);
        target.store(count);
        if (done.load() >= count) return;
        reached.wait(false);
    }
    std::atomic<long> done{0};
    std::atomic<long> target{-1};
    std::atomic<bool> reached{false};
};

class CountingWorker final : public Kestrin::Concurrency::Worker<Item> {
  public:
    ~CountingWorker() override { Stop(); }
    void Process(Item&) override { sink.Add(); }
    Sink sink;
};

void BM_Worker(benchmark::State& state) {
    const long batch = state.range(0);
    CountingWorker worker;
    worker.Start(static_cast<std::size_t>(state.range(1)));
    long total = 0;
    for (auto _ : state) {
        for (long i = 0; i < batch; ++i) worker.Push(Item{i, "scan task"});
        worker.sink.WaitFor(total += batch);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_SerialQueue(benchmark::State& state) {
    const long batch = state.range(0);
    Sink sink;
    Kestrin::Concurrency::SerialTaskQueue<Item> queue([&](Item&) { sink.Add(); });
    queue.Start();
    long total = 0;
    for (auto _ : state) {
        for (long i = 0; i < batch; ++i) queue.Push(Item{i, "scan task"});
        sink.WaitFor(total += batch);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

// One task at a time, each waited for: every push finds the worker asleep or about to be.
void BM_WorkerOneAtATime(benchmark::State& state) {
    CountingWorker worker;
    worker.Start(16);
    long total = 0;
    for (auto _ : state) {
        worker.Push(Item{total, "scan task"});
        worker.sink.WaitFor(++total);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_WorkerStartStop(benchmark::State& state) {
    for (auto _ : state) {
        CountingWorker worker;
        worker.Start(16);
        worker.Stop();
    }
}

}  // namespace

BENCHMARK(BM_Worker)->ArgNames({"tasks", "sub_queues"})->Args({10000, 1})->Args({10000, 4})->Args({10000, 16})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerialQueue)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkerOneAtATime)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkerStartStop)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
