// At most one thread of a process looks without sleeping at a time, however many try.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/spin_policy.h"

namespace {

using namespace platform::drivers;

TEST(SpinPolicyMtTest, OneThreadLooksAtATime) {
    SpinPolicy policy([] { return std::optional(SpinPolicy::Load{0, 8}); });
    std::atomic<int> inside{0}, most{0}, looked{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                int tries = 0;
                policy.LookUntil(SpinKnobs::Clock::now() + std::chrono::microseconds(20), [&] {
                    if (tries++ == 0) {
                        const int now = inside.fetch_add(1) + 1;
                        int seen = most.load();
                        while (now > seen && !most.compare_exchange_weak(seen, now)) {
                        }
                        looked.fetch_add(1);
                        inside.fetch_sub(1);
                    }
                    return tries > 3;
                });
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_GT(looked.load(), 0);
    EXPECT_EQ(policy.Counters().looks, uint64_t(looked.load()));
}

}  // namespace
