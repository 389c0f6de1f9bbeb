#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/thread_state.h"
#include "platform/testing/wait_until.h"
#include "rwlock/rwlock.h"

using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kOneWaiter = 1u << 15, kWaiters = 0x7FFFu << 15;

std::uint32_t Waiters(const std::int64_t& word) {
    const auto low = static_cast<std::uint32_t>(std::atomic_ref<const std::int64_t>(word).load());
    return (low & kWaiters) / kOneWaiter;
}

// Polls predicate until it holds or the deadline passes.
bool Eventually(const std::function<bool()>& predicate) {
    return testing_support::WaitUntil(predicate, 30s, std::chrono::milliseconds(0));
}

pid_t ThisThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether thread tid of this process is asleep (state S) in the futex call, per /proc.
bool SleepsInFutex(pid_t tid) { return testing_support::SleepsInCall(tid, SYS_futex); }

}  // namespace

TEST(RWLockMtTest, WriterSleepsUntilTheLastReaderEnds) {
    std::int64_t word = 0;
    RWLockIPC lock(&word, nullptr);
    lock.StartRead();
    lock.StartRead();
    std::atomic<bool> writing{false};
    std::atomic<pid_t> tid{0};
    std::thread writer([&] {
        tid = ThisThread();
        lock.StartWrite();
        writing = true;
        lock.EndWrite();
    });
    // Spun, then slept.
    const bool slept = Eventually([&] { return Waiters(word) == 1 && SleepsInFutex(tid); });
    lock.EndRead();
    // A reader that is not the last must leave the writer asleep: it either gets in (a
    // fault) or is seen asleep again.
    const bool asleep = Eventually([&] { return writing.load() || SleepsInFutex(tid); });
    EXPECT_TRUE(slept);
    EXPECT_TRUE(asleep);
    EXPECT_FALSE(writing.load());
    lock.EndRead();  // the last reader wakes it
    writer.join();
    EXPECT_TRUE(writing.load());
    EXPECT_EQ(Waiters(word), 0u);
}

TEST(RWLockMtTest, ReaderSleepsWhileAWriterHoldsAndIsWokenByItsEnd) {
    std::int64_t word = 0;
    RWLockIPC lock(&word, nullptr);
    lock.StartWrite();
    std::atomic<bool> reading{false};
    std::atomic<pid_t> tid{0};
    std::thread reader([&] {
        tid = ThisThread();
        lock.StartRead();
        reading = true;
        lock.EndRead();
    });
    EXPECT_TRUE(Eventually([&] { return Waiters(word) == 1 && SleepsInFutex(tid); }));
    EXPECT_FALSE(reading.load());
    lock.EndWrite();
    reader.join();
    EXPECT_TRUE(reading.load());
}

// Writers exclude each other and readers; checked by a plain (unsynchronised) pair of
// fields that a torn update would leave unequal, and by the race detector in TSan runs.
TEST(RWLockMtTest, EveryKindExcludesWritersUnderContention) {
    struct Kind {
        const char* name;
        std::function<void(int)> start_read, end_read, start_write, end_write;
    };
    auto plain = std::make_shared<RWLock>();
    auto reentrant = std::make_shared<RWLockReentrant>();
    auto ipc_word = std::make_shared<std::int64_t>(0);
    auto ipc = std::make_shared<RWLockIPC>(ipc_word.get(), nullptr);
    auto ipc_reentrant_word = std::make_shared<std::int64_t>(0);
    auto ipc_reentrant = std::make_shared<RWLockIPCReentrant>(ipc_reentrant_word.get(), nullptr);
    const auto kind = [](const char* name, auto lock, bool nest) {
        return Kind{name,
                    [=](int) {
                        lock->StartRead();
                        if (nest) lock->StartRead();
                    },
                    [=](int) {
                        if (nest) lock->EndRead();
                        lock->EndRead();
                    },
                    [=](int) {
                        lock->StartWrite();
                        if (nest) lock->StartRead();
                    },
                    [=](int) {
                        if (nest) lock->EndRead();
                        lock->EndWrite();
                    }};
    };
    const Kind kinds[] = {kind("RWLock", plain, false), kind("RWLockIPC", ipc, false),
                          kind("RWLockReentrant", reentrant, true),
                          kind("RWLockIPCReentrant", ipc_reentrant, true)};
    for (const Kind& k : kinds) {
        long first = 0, second = 0;
        std::atomic<bool> torn{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                for (int n = 0; n < 2000; ++n) {
                    if ((n + t) % 4 == 0) {
                        k.start_write(t);
                        ++first;
                        ++second;
                        k.end_write(t);
                    } else {
                        k.start_read(t);
                        if (first != second) torn = true;
                        k.end_read(t);
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_FALSE(torn.load()) << k.name;
        EXPECT_EQ(first, 3000) << k.name;
    }
}
