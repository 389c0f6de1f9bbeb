#include "lock_word.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <bit>
#include <cerrno>

namespace velnor_rwlock {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the futex watches the first four bytes of the word");

// How long a waiter on a shared lock sleeps before it checks for a dead writer again.
constexpr std::chrono::milliseconds kDeadWriterCheck{500};

constexpr std::uint32_t Low(std::int64_t value) { return static_cast<std::uint32_t>(value); }

void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

std::int64_t LockWord::Load() const noexcept {
    return std::atomic_ref<std::int64_t>(*word_).load();
}

// Replaces the low half of the word if it still holds `seen`; on failure `seen` is fresh.
bool LockWord::Replace(std::int64_t& seen, std::uint32_t low) noexcept {
    const std::int64_t next =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(seen) & ~0xFFFFFFFFull) | low);
    return std::atomic_ref<std::int64_t>(*word_).compare_exchange_weak(seen, next);
}

void LockWord::Wake() noexcept {
    // Every waiter is woken; each takes itself off the waiter count and tries again.
    platform::FutexWake(reinterpret_cast<const std::uint32_t*>(word_), -1, scope_);
}

void LockWord::Initialise() noexcept {
    std::int64_t seen = Load();
    while (!(Low(seen) & kInitialised)) {
        if (Replace(seen, kInitialised)) return;
    }
}

template <typename CanTake, typename Take>
void LockWord::Acquire(CanTake can_take, Take take) noexcept {
    int spins = 0;
    for (;;) {
        std::int64_t seen = Load();
        const std::uint32_t low = Low(seen);
        const int verdict = can_take(low);
        if (verdict > 0) {
            if (Replace(seen, take(low))) return;
            ++spins;
            continue;
        }
        if (spins < kSpinCount) {
            Pause();
            ++spins;
            continue;
        }
        // Full reader or waiter field: one more would carry into the neighbouring field,
        // so this thread yields instead of counting itself.
        if (verdict < 0 || (low & kWaiters) == kWaiters) {
            sched_yield();
            continue;
        }
        if (!Replace(seen, low + kOneWaiter)) {
            ++spins;
            continue;
        }
        spins = 0;
        // Sleeps only while the word is exactly as this thread left it: a release that
        // lands first changes the word, and the wait returns at once.
        // A shared lock's waiter looks up now and then whether a writer process died.
        platform::FutexWait(reinterpret_cast<const std::uint32_t*>(word_), low + kOneWaiter, scope_,
                            writer_pid_ ? kDeadWriterCheck : platform::kInfinite);
        seen = Load();
        while (!Replace(seen, Low(seen) - kOneWaiter)) {
        }
        if (writer_pid_) RecoverFromDeadWriter();
        ++spins;
    }
}

// The writer's id is stored after its bit is set and cleared before the bit is, so while
// the id names a process, that process holds the bit. Whoever swaps a dead writer's id
// for 0 first owns the recovery; no one else can take the bit meanwhile.
void LockWord::RecoverFromDeadWriter() noexcept {
    std::atomic_ref<std::int32_t> owner(*writer_pid_);
    std::int32_t pid = owner.load();
    if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) return;
    if (!owner.compare_exchange_strong(pid, 0)) return;
    std::int64_t seen = Load();
    while (Low(seen) & kWriter) {
        if (Replace(seen, Low(seen) & ~kWriter)) {
            Wake();
            return;
        }
    }
}

// can_take: 1 when the lock can be taken now, 0 when the thread must wait for a release
// (which wakes it), -1 when it must wait for something no release signals.
void LockWord::StartRead() noexcept {
    Acquire(
        [](std::uint32_t low) {
            if (low & kWriter) return 0;
            return (low & kReaders) == kReaders ? -1 : 1;
        },
        [](std::uint32_t low) { return low + 1; });
}

void LockWord::StartWrite() noexcept {
    Acquire([](std::uint32_t low) { return (low & (kWriter | kReaders)) ? 0 : 1; },
            [](std::uint32_t low) { return low | kWriter; });
    if (writer_pid_) std::atomic_ref<std::int32_t>(*writer_pid_).store(::getpid());
}

void LockWord::EndRead() noexcept {
    std::int64_t seen = Load();
    for (;;) {
        const std::uint32_t low = Low(seen);
        if ((low & kReaders) == 0) return;
        if (Replace(seen, low - 1)) {
            if ((low & kReaders) == 1 && (low & kWaiters)) Wake();
            return;
        }
    }
}

void LockWord::EndWrite() noexcept {
    std::int64_t seen = Load();
    if (!(Low(seen) & kWriter)) return;
    if (writer_pid_) std::atomic_ref<std::int32_t>(*writer_pid_).store(0);
    for (;;) {
        const std::uint32_t low = Low(seen);
        if (!(low & kWriter)) return;
        if (Replace(seen, low & ~kWriter)) {
            if (low & kWaiters) Wake();
            return;
        }
    }
}

}  // namespace velnor_rwlock
