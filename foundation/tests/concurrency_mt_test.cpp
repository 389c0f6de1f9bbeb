#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "kestrin/concurrency/locks.h"
#include "kestrin/concurrency/task.h"
#include "kestrin/concurrency/wait_handle.h"
#include "kestrin/singleton.h"

using namespace std::chrono_literals;
using namespace Kestrin::Concurrency;

namespace {

struct Counted {
    static inline std::atomic<int> made{0};
    Counted() {
        made.fetch_add(1);
        std::this_thread::sleep_for(5ms);  // widen the window for a second creator
    }
    int value = 42;
};

}  // namespace

TEST(SingletonMtTest, RacingFirstCallsMakeOneInstance) {
    constexpr int kThreads = 8;
    std::latch go(kThreads);
    std::vector<Counted*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            go.arrive_and_wait();
            seen[i] = Kestrin::Singleton<Counted>::Instance();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(Counted::made.load(), 1);
    for (Counted* p : seen) {
        EXPECT_EQ(p, seen[0]);
        EXPECT_EQ(p->value, 42);
    }
}

TEST(LocksMtTest, CriticalSectionAndSrwLockExcludeWriters) {
    CriticalSection section;
    SrwLock srw;
    long guarded_by_section = 0, guarded_by_srw = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, section, srw] {  // copies share the same locks
            for (int n = 0; n < 10000; ++n) {
                {
                    CriticalSectionLock outer(section);
                    CriticalSectionLock inner(section);  // re-entrant
                    ++guarded_by_section;
                }
                {
                    std::unique_lock<const SrwLock> write(srw);
                    ++guarded_by_srw;
                }
                std::shared_lock<const SrwLock> read(srw);
                EXPECT_GE(guarded_by_srw, 1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(guarded_by_section, 40000);
    EXPECT_EQ(guarded_by_srw, 40000);
}

TEST(TaskHandleMtTest, WaiterWokenByCompletionFindsResultAndContinuations) {
    auto handle = Task<std::vector<int>>::TaskHandle::Create();
    std::atomic<bool> continued{false};
    handle->AddContinuation([&](std::vector<int>*) { continued = true; });
    ManualResetEvent stop;
    std::thread waiter([&] {
        ASSERT_EQ(WaitHandle::WaitAny({handle->CompletionEvent(), stop}, 10s), 0);
        ASSERT_TRUE(handle->IsCompleted());
        EXPECT_TRUE(continued.load());
        EXPECT_EQ(handle->Result(), (std::vector<int>{1, 2, 3}));
    });
    std::thread completer([&] { handle->SetResult({1, 2, 3}); });
    completer.join();
    waiter.join();
}
