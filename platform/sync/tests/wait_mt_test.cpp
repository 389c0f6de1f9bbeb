#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/futex.h"
#include "platform/wait.h"

using namespace std::chrono_literals;

// Every set of an auto-reset event releases exactly one of the waiters.
TEST(EventMtTest, AutoResetReleasesOneWaiterPerSignal) {
    platform::Event event(platform::ResetMode::kAuto);
    platform::Event stop(platform::ResetMode::kManual);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            const platform::Waitable set[] = {event.AsWaitable(), stop.AsWaitable()};
            while (platform::WaitAny(set) == 0) woken.fetch_add(1);
        });
    }
    for (int i = 1; i <= 50; ++i) {
        event.Set();
        while (woken.load() < i) std::this_thread::yield();
    }
    stop.Set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 50);
}

TEST(FutexMtTest, WakeReleasesWaiterAfterWordChange) {
    alignas(4) std::uint32_t word = 0;
    std::atomic_ref<std::uint32_t> ref(word);
    std::thread waiter([&] {
        while (ref.load() == 0) platform::FutexWait(&word, 0, platform::FutexScope::kProcess);
    });
    std::this_thread::sleep_for(10ms);
    ref.store(1);
    platform::FutexWake(&word, -1, platform::FutexScope::kProcess);
    waiter.join();
    EXPECT_EQ(ref.load(), 1u);
}
