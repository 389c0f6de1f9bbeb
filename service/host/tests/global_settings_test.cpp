#include "velnor/host/global_settings.h"

#include <gtest/gtest.h>

namespace {

GlobalSettingsValues Apply(std::vector<GlobalSetting> rows) {
    GlobalSettingsValues values;
    ApplyGlobalSettings(rows, values);
    LoadCloudScanLimits(rows, values);
    return values;
}

TEST(GlobalSettingsTest, DefaultsWithoutRows) {
    GlobalSettingsValues values = Apply({});
    EXPECT_EQ(values.updateChannel, 3);
    EXPECT_EQ(values.removableMediaScanType, 4);
    EXPECT_EQ(values.cScanType, 1);
    EXPECT_EQ(values.dialogApparanceCount, 30);
    EXPECT_EQ(values.rSyncIntrvl, 20);
    EXPECT_EQ(values.rRCIntrvl, 5);
    EXPECT_EQ(values.cloudHashLimitMb, 10);
    EXPECT_EQ(values.cloudFileLimitMb, 5);
    EXPECT_EQ(values.cloudFileLimitBytes, 5242880);
}

TEST(GlobalSettingsTest, IntegerForms) {
    struct Case {
        std::u16string text;
        bool accepted;
        int32_t value;
    };
    const Case cases[] = {
        {u"12", true, 12},
        {u"  -7", true, -7},
        {u"25x", true, 25},
        {u"+4", true, 4},
        {u"abc", false, 0},
        {u"", false, 0},
        {u"-", false, 0},
        {u"99999999999", false, 0},
        {u"2147483647", true, 2147483647},
        {u"-2147483648", true, -2147483647 - 1},
        {u"2147483648", false, 0},
    };
    for (const Case& c : cases) {
        int32_t value = 0;
        EXPECT_EQ(ParseSettingInteger(c.text, value), c.accepted);
        EXPECT_EQ(value, c.value);
    }
}

TEST(GlobalSettingsTest, RowsApplyInOrderAndRejectedValuesKeepTheField) {
    GlobalSettingsValues values = Apply({
        {1, u"updateChannel", u"abc"},
        {2, u"realTimeScanLogActive", u"TRUE"},
        {3, u"dialogApparanceCount", u""},
        {4, u"removableMediaScanType", u"3"},
        {5, u"removableMediaScanType", u"2"},
        {6, u"revableDeviceProtectionState", u"true"},
        {7, u"installLocation", u"/opt/VELNOR/Granite"},
        {8, u"UpdateChannel", u"1"},
    });
    EXPECT_EQ(values.updateChannel, 3);
    EXPECT_FALSE(values.realTimeScanLogActive);
    EXPECT_EQ(values.dialogApparanceCount, 30);
    EXPECT_EQ(values.removableMediaScanType, 2);
    EXPECT_TRUE(values.removableDeviceProtection);
    EXPECT_EQ(values.installLocation, u"/opt/VELNOR/Granite");
}

TEST(GlobalSettingsTest, CloudLimits) {
    GlobalSettingsValues type2 = Apply({{1, u"cScanType", u"2"}});
    EXPECT_EQ(type2.cloudHashLimitMb, 15);
    EXPECT_EQ(type2.cloudFileLimitMb, 10);
    EXPECT_EQ(type2.cloudFileLimitBytes, 10485760);

    EXPECT_EQ(Apply({{1, u"cHM", u"0"}}).cloudHashLimitMb, 10);
    EXPECT_EQ(Apply({{1, u"cHM", u"-3"}}).cloudHashLimitMb, 10);
    EXPECT_EQ(Apply({{1, u"cHM", u"25x"}}).cloudHashLimitMb, 25);
    // A limit too large for 32-bit bytes is capped, not wrapped negative.
    EXPECT_EQ(Apply({{1, u"cFM", u"4096"}}).cloudFileLimitBytes, 2147483647);
}

}  // namespace
