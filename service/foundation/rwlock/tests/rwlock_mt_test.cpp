#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "rwlock/rwlock.h"

using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kOneWaiter = 1u << 15, kWaiters = 0x7FFFu << 15;

std::uint32_t Waiters(const std::int64_t& word) {
    const auto low = static_cast<std::uint32_t>(std::atomic_ref<const std::int64_t>(word).load());
    return (low & kWaiters) / kOneWaiter;
}

template <typename Predicate>
bool Eventually(Predicate predicate) {
    for (int i = 0; i < 10000; ++i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

}  // namespace

TEST(RWLockMtTest, WriterSleepsUntilTheLastReaderEnds) {
    std::int64_t word = 0;
    RWLockIPC lock(&word, nullptr);
    lock.StartRead();
    lock.StartRead();
    std::atomic<bool> writing{false};
    std::thread writer([&] {
        lock.StartWrite();
        writing = true;
        lock.EndWrite();
    });
    ASSERT_TRUE(Eventually([&] { return Waiters(word) == 1; }));  // spun, then slept
    lock.EndRead();
    std::this_thread::sleep_for(20ms);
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
    std::thread reader([&] {
        lock.StartRead();
        reading = true;
        lock.EndRead();
    });
    ASSERT_TRUE(Eventually([&] { return Waiters(word) == 1; }));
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
