// Costs of the lock family: an uncontended hold, and holds under contention from several
// threads (mostly readers, or writers only).
#include <benchmark/benchmark.h>

#include "rwlock/rwlock.h"

namespace {

RWLock plain;
RWLockReentrant reentrant;
long shared_value = 0;

template <typename Lock>
void ReadHold(benchmark::State& state, Lock& lock) {
    for (auto _ : state) {
        lock.StartRead();
        benchmark::DoNotOptimize(shared_value);
        lock.EndRead();
    }
}

template <typename Lock>
void WriteHold(benchmark::State& state, Lock& lock) {
    for (auto _ : state) {
        lock.StartWrite();
        ++shared_value;
        lock.EndWrite();
    }
}

template <typename Lock>
void MostlyReads(benchmark::State& state, Lock& lock) {
    long n = 0;
    for (auto _ : state) {
        if (++n % 8 == 0) {
            lock.StartWrite();
            ++shared_value;
            lock.EndWrite();
        } else {
            lock.StartRead();
            benchmark::DoNotOptimize(shared_value);
            lock.EndRead();
        }
    }
}

void BM_RWLockRead(benchmark::State& state) { ReadHold(state, plain); }
void BM_RWLockWrite(benchmark::State& state) { WriteHold(state, plain); }
void BM_RWLockMostlyReads(benchmark::State& state) { MostlyReads(state, plain); }
void BM_RWLockReentrantRead(benchmark::State& state) { ReadHold(state, reentrant); }
void BM_RWLockReentrantWrite(benchmark::State& state) { WriteHold(state, reentrant); }

}  // namespace

BENCHMARK(BM_RWLockRead);
BENCHMARK(BM_RWLockWrite);
BENCHMARK(BM_RWLockReentrantRead);
BENCHMARK(BM_RWLockReentrantWrite);
BENCHMARK(BM_RWLockRead)->Threads(4)->UseRealTime();
BENCHMARK(BM_RWLockWrite)->Threads(4)->UseRealTime();
BENCHMARK(BM_RWLockMostlyReads)->Threads(4)->UseRealTime();

BENCHMARK_MAIN();
