#include "velnor/threading/srw_lock_api.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

namespace Velnor::Threading {
namespace {

constexpr uint32_t kReaders = 0x00007FFF;
constexpr uint32_t kOneSleeper = 0x00008000;
constexpr uint32_t kSleepers = 0x3FFF8000;
constexpr uint32_t kWriter = 0x40000000;
constexpr uint32_t kInitialised = 0x80000000;
// Spin steps (and failed exchanges) before a waiter sleeps on the event: short waits on a
// multi-processor machine then cost no system call.
constexpr uint32_t kSpinLimit = 50000;

// Pausing only helps while another processor can release the lock meanwhile.
const bool kSingleProcessor = get_nprocs() < 2;

std::atomic_ref<uint32_t> Event(SrwLockStorage* lock) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(lock->bytes));
}
std::atomic_ref<uint32_t> State(SrwLockStorage* lock) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(lock->bytes + 8));
}

long Futex(SrwLockStorage* lock, int op, uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(lock->bytes), op | FUTEX_PRIVATE_FLAG,
                   value, nullptr, nullptr, 0);
}

// The auto-reset event: a set event stays set until one waiter takes it, so each set
// wakes at most one sleeper and none is lost between counting itself and sleeping.
void SetEvent(SrwLockStorage* lock) {
    Event(lock).store(1);
    Futex(lock, FUTEX_WAKE, 1);
}
void WaitEvent(SrwLockStorage* lock) {
    for (;;) {
        uint32_t set = 1;
        if (Event(lock).compare_exchange_strong(set, 0)) return;
        Futex(lock, FUTEX_WAIT, 0);
    }
}

void SleepOneMillisecond() {
    const timespec delay{0, 1000000};
    nanosleep(&delay, nullptr);
}

// One spin step: pauses that double from 4 to 4096 for the first eleven steps (on more
// than one processor), then yields, sleeping a millisecond every 20th step.
void SpinStep(uint64_t& k) {
    if (k <= 10 && !kSingleProcessor) {
        for (uint64_t i = 0; i < (uint64_t{4} << k); ++i) __builtin_ia32_pause();
    } else {
        const uint64_t y = k >= 10 ? k - 10 : k;
        if (y % 20 == 19) {
            SleepOneMillisecond();
        } else {
            sched_yield();
        }
    }
    k = k == std::numeric_limits<uint64_t>::max() ? 10 : k + 1;
}

template <class CanTake, class Take>
void Acquire(SrwLockStorage* lock, CanTake canTake, Take take) {
    auto state = State(lock);
    uint64_t k = 0;
    uint32_t j = 0;
    for (;;) {
        uint32_t s = state.load();
        if (canTake(s)) {
            if (state.compare_exchange_strong(s, take(s))) return;
            ++j;
            continue;
        }
        if (j < kSpinLimit) {
            SpinStep(k);
            ++j;
            continue;
        }
        if (!state.compare_exchange_strong(s, s + kOneSleeper)) {
            ++j;
            continue;
        }
        WaitEvent(lock);
        s = state.load();
        while (!state.compare_exchange_weak(s, s - kOneSleeper)) {
        }
        j = 1;
    }
}

std::mutex initialiseMutex;

void PortableInitialize(SrwLockStorage* lock) {
    // Initialising a live lock again must not disturb it, so the event is reset only
    // together with the state.
    std::lock_guard<std::mutex> guard(initialiseMutex);
    if ((State(lock).load() & kInitialised) == 0) {
        Event(lock).store(0);
        std::memset(lock->bytes + 4, 0, 4);
        State(lock).store(kInitialised);
    }
}

void PortableDelete(SrwLockStorage* lock) {
    if (lock != nullptr) std::memset(lock->bytes, 0xFF, 8);
}

void PortableAcquireShared(SrwLockStorage* lock) {
    Acquire(
        lock, [](uint32_t s) { return (s & kWriter) == 0; }, [](uint32_t s) { return s + 1; });
}

void PortableAcquireExclusive(SrwLockStorage* lock) {
    Acquire(
        lock, [](uint32_t s) { return (s & (kWriter | kReaders)) == 0; },
        [](uint32_t s) { return s | kWriter; });
}

void PortableReleaseShared(SrwLockStorage* lock) {
    auto state = State(lock);
    for (;;) {
        uint32_t s = state.load();
        // The last reader out wakes one sleeper.
        if ((s & kReaders) == 1 && (s & kSleepers) != 0) SetEvent(lock);
        if (state.compare_exchange_strong(s, s - 1)) return;
    }
}

void PortableReleaseExclusive(SrwLockStorage* lock) {
    auto state = State(lock);
    for (;;) {
        uint32_t s = state.load();
        // Every sleeper wakes and leaves the count before the writer bit clears; they
        // then compete for the lock by spinning.
        while ((s & kSleepers) != 0) {
            SetEvent(lock);
            sched_yield();
            s = state.load();
        }
        if (state.compare_exchange_strong(s, s & ~kWriter)) return;
    }
}

}  // namespace

SrwLockApi& SrwLockApi::Load(SrwLockApi& table) {
    table.available = false;
    table.module = nullptr;
    table.Initialize = &PortableInitialize;
    table.Delete = &PortableDelete;
    table.AcquireShared = &PortableAcquireShared;
    table.AcquireExclusive = &PortableAcquireExclusive;
    table.ReleaseShared = &PortableReleaseShared;
    table.ReleaseExclusive = &PortableReleaseExclusive;
    return table;
}

uint32_t SrwLockState(const SrwLockStorage* lock) {
    return std::atomic_ref<uint32_t>(
               *reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(lock->bytes) + 8))
        .load();
}

}  // namespace Velnor::Threading
