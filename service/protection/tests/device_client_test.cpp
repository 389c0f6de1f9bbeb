// The device client's own checks: a parameter out of its range is refused before anything
// is asked of the device (with no device open, one in range fails on the handle instead).
#include "velnor/protection/netfilter/device_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace Velnor::NetFilter {
namespace {

TEST(DeviceClient, AParameterOutOfRangeIsRefusedWithoutAsking) {
    ASSERT_EQ(DeviceHandle, -1);
    for (auto [parameter, value] : {std::pair{0, 0}, {0, 8193}, {1, 127}, {1, 2049}, {2, 5}}) {
        errno = 0;
        EXPECT_FALSE(SetParam(uint8_t(parameter), uint64_t(value)));
        EXPECT_EQ(errno, EINVAL) << parameter << " " << value;
    }
    EXPECT_FALSE(SetParam(0, 8192));
    EXPECT_EQ(errno, EBADF) << "in range, it is asked";
}

}  // namespace
}  // namespace Velnor::NetFilter
