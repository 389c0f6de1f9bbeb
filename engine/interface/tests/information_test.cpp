#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <ctime>

#include "umbrane/impl/creators.h"
#include "velnor/platform_info.h"

namespace {

using platform::com::BstrView;
using platform::com::ComPtr;
using platform::com::UniqueBstr;

TEST(Information, BuildInfoReportsItsFixedCodesAndBuildMoment) {
    auto info = Umbrane::Impl::NewBuildInfo().As<Umbrane::IBuildInfo>();
    ASSERT_TRUE(info);
    int32_t value = -1;
    EXPECT_EQ(info->GetBuildCode(&value), S_OK);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(info->GetArchitectureCode(&value), S_OK);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(info->GetPlatformCode(&value), S_OK);
    EXPECT_EQ(value, 2);
    // Built today or earlier, after 2020; read as UTC+3, so up to three hours "early".
    ASSERT_EQ(info->GetBuildTime(&value), S_OK);
    EXPECT_GT(value, 1577836800);
    EXPECT_LE(value, std::time(nullptr));
    BSTR name = nullptr;
    ASSERT_EQ(info->GetCompilerName(&name), S_OK);
    UniqueBstr owned(name);
    EXPECT_FALSE(BstrView(name).empty());
    EXPECT_EQ(info->GetBuildTime(nullptr), E_POINTER);
}

TEST(Information, VersionTextStopsAtTheFirstAbsentField) {
    struct Case {
        Velnor::Version version;
        const char16_t* text;  // null: a null BSTR
    } cases[] = {
        {Velnor::Version(10, 0, 19041, 1), u"10.0.19041.1"},
        {[] {
             Velnor::Version v(6, 1);
             v.build = 7601;
             return v;
         }(),
         u"6.1.7601"},
        {Velnor::Version(), nullptr},
    };
    for (const Case& c : cases) {
        auto version = Umbrane::Impl::NewVersion(c.version);
        BSTR text = reinterpret_cast<BSTR>(1);
        ASSERT_EQ(version->ToString(&text), S_OK);
        UniqueBstr owned(text);
        if (c.text == nullptr) {
            EXPECT_EQ(text, nullptr);
        } else {
            EXPECT_EQ(BstrView(text), c.text);
        }
    }
}

TEST(Information, PlatformInfoReportsTheRunningKernel) {
    auto info = Umbrane::Impl::NewPlatformInfo().As<Umbrane::IPlatformInfo>();
    ASSERT_TRUE(info);
    ComPtr<Umbrane::IVersion> version;
    ASSERT_EQ(info->GetVersion(version.Put()), S_OK);
    int32_t major = -1, revision = -1;
    version->GetMajor(&major);
    version->GetRevision(&revision);
    utsname name{};
    uname(&name);
    EXPECT_EQ(major, std::atoi(name.release));
    EXPECT_EQ(revision, 0);
    BSTR servicePack = nullptr;
    ASSERT_EQ(info->GetServicePackText(&servicePack), S_OK);
    UniqueBstr owned(servicePack);
    EXPECT_NE(servicePack, nullptr);  // empty, but a BSTR
    EXPECT_EQ(SysStringLen(servicePack), 0u);
    EXPECT_EQ(info->GetVersion(nullptr), E_POINTER);
}

TEST(Information, MemoryStatusIsAPlausibleSnapshot) {
    auto status = Umbrane::Impl::NewMemoryStatus().As<Umbrane::IMemoryStatus>();
    ASSERT_TRUE(status);
    uint64_t total = 0, avail = 0;
    ASSERT_EQ(status->GetTotalPhys(&total), S_OK);
    ASSERT_EQ(status->GetAvailPhys(&avail), S_OK);
    EXPECT_GT(total, 0u);
    EXPECT_LE(avail, total);
    uint32_t load = 101;
    ASSERT_EQ(status->GetMemoryLoad(&load), S_OK);
    EXPECT_LE(load, 100u);
    EXPECT_EQ(status->GetAvailVirtual(nullptr), E_POINTER);
}

}  // namespace
