#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "velnor/threading/srw_lock_api.h"

namespace {

using Velnor::Threading::SrwLockApi;
using Velnor::Threading::SrwLockState;
using Velnor::Threading::SrwLockStorage;

SrwLockApi& Api() {
    static SrwLockApi table{};
    static SrwLockApi& loaded = SrwLockApi::Load(table);
    return loaded;
}

// Waits (bounded) until the lock's state equals `want`. A waiter spins fifty thousand
// steps (yields and millisecond sleeps) before it counts itself as a sleeper, which on a
// loaded machine takes far longer than the few seconds it takes on an idle one.
bool StateBecomes(const SrwLockStorage& lock, uint32_t want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (SrwLockState(&lock) != want) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(SrwLock, InitialiseTwiceKeepsAHeldLock) {
    SrwLockStorage lock{};
    Api().Initialize(&lock);
    EXPECT_EQ(SrwLockState(&lock), 0x80000000u);
    Api().AcquireShared(&lock);
    Api().Initialize(&lock);
    EXPECT_EQ(SrwLockState(&lock), 0x80000001u);
    Api().ReleaseShared(&lock);
    Api().Delete(&lock);
}

// Two readers hold the lock; a writer spins, then sleeps; only the last reader to leave
// wakes it, and it takes the lock.
TEST(SrwLock, LastReaderWakesASleepingWriter) {
    SrwLockStorage lock{};
    Api().Initialize(&lock);
    Api().AcquireShared(&lock);
    Api().AcquireShared(&lock);
    EXPECT_EQ(SrwLockState(&lock), 0x80000002u);

    std::atomic<bool> writerIn{false};
    std::thread writer([&] {
        Api().AcquireExclusive(&lock);
        writerIn = true;
    });
    ASSERT_TRUE(StateBecomes(lock, 0x80008002u));
    Api().ReleaseShared(&lock);
    EXPECT_EQ(SrwLockState(&lock), 0x80008001u);
    EXPECT_FALSE(writerIn);
    Api().ReleaseShared(&lock);
    writer.join();
    EXPECT_EQ(SrwLockState(&lock), 0xC0000000u);
    Api().ReleaseExclusive(&lock);
    EXPECT_EQ(SrwLockState(&lock), 0x80000000u);
    Api().Delete(&lock);
}

// A writer holding the lock with three sleeping readers wakes them all on release.
TEST(SrwLock, WriterReleaseWakesEverySleeper) {
    SrwLockStorage lock{};
    Api().Initialize(&lock);
    Api().AcquireExclusive(&lock);
    std::atomic<int> readersIn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            Api().AcquireShared(&lock);
            ++readersIn;
        });
    }
    ASSERT_TRUE(StateBecomes(lock, 0xC0000000u + 3 * 0x8000u));
    Api().ReleaseExclusive(&lock);
    for (auto& t : readers) t.join();
    EXPECT_EQ(readersIn, 3);
    EXPECT_EQ(SrwLockState(&lock), 0x80000003u);
    for (int i = 0; i < 3; ++i) Api().ReleaseShared(&lock);
    EXPECT_EQ(SrwLockState(&lock), 0x80000000u);
}

TEST(SrwLock, WritersExcludeEveryoneUnderContention) {
    SrwLockStorage lock{};
    Api().Initialize(&lock);
    int64_t counter = 0;  // guarded by the lock; a race here is what TSan would report
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if (t % 2 == 0) {
                    Api().AcquireExclusive(&lock);
                    counter += 2;
                    Api().ReleaseExclusive(&lock);
                } else {
                    Api().AcquireShared(&lock);
                    if (counter % 2 != 0) torn = true;
                    Api().ReleaseShared(&lock);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 3 * 2000 * 2);
    EXPECT_FALSE(torn);
    EXPECT_EQ(SrwLockState(&lock), 0x80000000u);
}

}  // namespace
