#include "velnor/requests/protection_timer.h"

#include <gtest/gtest.h>

using namespace Velnor::Requests;

namespace {

TEST(ProtectionTimerTest, WaitsIn64BitMillisecondsAndRefusesOutOfRangeMinutes) {
    EXPECT_EQ(TimedDisableWait(0), std::chrono::milliseconds(0));
    EXPECT_EQ(TimedDisableWait(15), std::chrono::milliseconds(900000));
    // 71583 minutes no longer fit a 32-bit millisecond count.
    EXPECT_EQ(TimedDisableWait(71583)->count(), int64_t{71583} * 60000);
    EXPECT_EQ(TimedDisableWait(525600)->count(), int64_t{525600} * 60000);
    EXPECT_FALSE(TimedDisableWait(525601));
    EXPECT_FALSE(TimedDisableWait(-1));
    EXPECT_FALSE(TimedDisableWait(INT32_MAX));
}

}  // namespace
