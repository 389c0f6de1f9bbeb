#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/futex.h"
#include "platform/testing/thread_state.h"
#include "platform/testing/wait_until.h"
#include "platform/wait.h"

using namespace std::chrono_literals;

namespace {

// Whether thread tid of this process sleeps in the futex call: its state is S and the call
// it is in is futex (per /proc), polled until true or the deadline passes.
bool SleepsInFutexWithin(pid_t tid, std::chrono::seconds limit = 30s) {
    return testing_support::WaitUntil([tid] { return testing_support::SleepsInCall(tid, SYS_futex); }, limit,
                                      std::chrono::milliseconds(0));
}

}  // namespace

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
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int i = 1; i <= 50 && std::chrono::steady_clock::now() < deadline; ++i) {
        event.Set();
        while (woken.load() < i && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
    }
    stop.Set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 50);
}

TEST(FutexMtTest, WakeReleasesWaiterAfterWordChange) {
    alignas(4) std::uint32_t word = 0;
    std::atomic_ref<std::uint32_t> ref(word);
    std::atomic<pid_t> tid{0};
    std::thread waiter([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        while (ref.load() == 0) platform::FutexWait(&word, 0, platform::FutexScope::kProcess);
    });
    // The waiter is asleep in the kernel before the word changes, so only the wake ends it.
    while (tid.load() == 0) std::this_thread::yield();
    const bool slept = SleepsInFutexWithin(tid.load());
    ref.store(1);
    platform::FutexWake(&word, -1, platform::FutexScope::kProcess);
    waiter.join();
    EXPECT_TRUE(slept);
    EXPECT_EQ(ref.load(), 1u);
}
