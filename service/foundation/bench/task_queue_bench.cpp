// Throughput of the task queues: tasks pushed through a worker with sixteen sub-queues
// until all are processed, and through one serial queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "kestrin/concurrency/task_queue.h"

namespace {

struct Item {
    long id;
    std::string label;  // a task is a value with some heap behind it
};

class CountingWorker final : public Kestrin::Concurrency::Worker<Item> {
  public:
    ~CountingWorker() override { Stop(); }
    void Process(Item& item) override { done.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<long> done{0};
};

void BM_WorkerSixteenSubQueues(benchmark::State& state) {
    const long batch = state.range(0);
    for (auto _ : state) {
        CountingWorker worker;
        worker.Start(16);
        for (long i = 0; i < batch; ++i) worker.Push(Item{i, "scan task"});
        worker.Stop();
        if (worker.done.load() != batch) state.SkipWithError("lost tasks");
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_SerialQueue(benchmark::State& state) {
    const long batch = state.range(0);
    for (auto _ : state) {
        std::atomic<long> done{0};
        {
            Kestrin::Concurrency::SerialTaskQueue<Item> queue(
                [&](Item&) { done.fetch_add(1, std::memory_order_relaxed); });
            queue.Start();
            for (long i = 0; i < batch; ++i) queue.Push(Item{i, "scan task"});
        }
        if (done.load() != batch) state.SkipWithError("lost tasks");
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

}  // namespace

BENCHMARK(BM_WorkerSixteenSubQueues)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerialQueue)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
