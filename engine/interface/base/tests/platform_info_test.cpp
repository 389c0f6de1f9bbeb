#include "velnor/platform_info.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "velnor/cpu_info.h"

namespace {

using namespace Velnor;

TEST(CpuInfo, ReadsTheVendorOnce) {
    const CpuInfo& info = CpuInfo::Get();
    EXPECT_EQ(&info, &CpuInfo::Get());
    EXPECT_EQ(info.vendor.size(), 12u);
    EXPECT_EQ(info.isIntel, info.vendor == "GenuineIntel");
    EXPECT_EQ(info.isAmd, info.vendor == "AuthenticAMD");
    EXPECT_NE(info.leaf1Edx, 0u);  // every x86-64 processor reports leaf 1 features
}

TEST(PopCount, PortableAndHardwareAgree) {
    for (int v = 0; v < 256; ++v) {
        const uint8_t byte = static_cast<uint8_t>(v);
        EXPECT_EQ(Bits::PopCount(byte), static_cast<uint32_t>(__builtin_popcount(v)));
        EXPECT_EQ(Bits::PopCountPortable(&byte, 1), static_cast<uint64_t>(__builtin_popcount(v)));
    }
    std::vector<uint8_t> buffer(101);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 37 + 11);
    for (size_t size : {0, 31, 32, 33, 100}) {
        uint64_t expected = 0;
        for (size_t i = 0; i < size; ++i) expected += __builtin_popcount(buffer[i + 1]);
        EXPECT_EQ(Bits::PopCountPortable(buffer.data() + 1, size), expected) << size;
        EXPECT_EQ(Bits::PopCountBuffer(buffer.data() + 1, size), expected) << size;
        if (CpuInfo::Get().HasPopcnt()) {
            EXPECT_EQ(Bits::PopCountHardware(buffer.data() + 1, size), expected) << size;
        }
    }
}

TEST(Version, RejectsNegativeFieldsAndOrdersFieldByField) {
    EXPECT_THROW(Version(1, -1), std::range_error);
    EXPECT_THROW(Version(10, 0, -2, 0), std::range_error);
    const Version two(6, 1);
    EXPECT_EQ(two.build, -1);
    EXPECT_EQ(two.revision, -1);
    EXPECT_LT(Version(6, 1, 7600, 0), Version(6, 1, 7601, 0));
    EXPECT_LT(Version(6, 1), Version(6, 1, 0, 0));
    EXPECT_LT(Version(6, 2), Version(10, 0));
}

TEST(MemoryStatus, FromMeminfo) {
    const char* meminfo =
        "MemTotal:       16000000 kB\n"
        "MemFree:         1000000 kB\n"
        "MemAvailable:    4000000 kB\n"
        "SwapTotal:       2000000 kB\n"
        "SwapFree:        1500000 kB\n";
    Platform::MemoryStatus status;
    ASSERT_TRUE(Platform::MemoryStatusFromMeminfo(meminfo, 1000 << 20, 100 << 20, status));
    EXPECT_EQ(status.length, 64u);
    EXPECT_EQ(status.totalPhys, 16000000ull * 1024);
    EXPECT_EQ(status.availPhys, 4000000ull * 1024);
    EXPECT_EQ(status.memoryLoad, 75u);
    EXPECT_EQ(status.totalPageFile, 18000000ull * 1024);
    EXPECT_EQ(status.availPageFile, 5500000ull * 1024);
    EXPECT_EQ(status.availVirtual, 900u << 20);
    EXPECT_FALSE(Platform::MemoryStatusFromMeminfo("MemFree: 1 kB\n", 1, 0, status));
    EXPECT_EQ(status.totalPhys, 0u);
}

TEST(MemoryStatus, OfThisMachine) {
    Platform::MemoryStatus status;
    ASSERT_TRUE(Platform::GetMemoryStatus(status));
    EXPECT_GT(status.totalPhys, 0u);
    EXPECT_LE(status.availPhys, status.totalPhys);
    EXPECT_LE(status.memoryLoad, 100u);
    EXPECT_GT(status.availVirtual, 0u);
    EXPECT_LT(status.availVirtual, status.totalVirtual);
}

TEST(OsVersion, FromKernelRelease) {
    const auto v = Platform::OsVersionFromRelease("6.1.0-18-amd64");
    EXPECT_EQ(v.majorVersion, 6u);
    EXPECT_EQ(v.minorVersion, 1u);
    EXPECT_EQ(v.buildNumber, 0u);
    EXPECT_EQ(v.productType, 0);
    EXPECT_EQ(Platform::OsVersionFromRelease("5.15.133.1-microsoft").buildNumber, 133u);
    EXPECT_EQ(Platform::OsVersionFromRelease("garbage").majorVersion, 0u);
    EXPECT_GT(Platform::GetOsVersion().majorVersion, 1u);
}

}  // namespace
