#include "velnor/database/settings_catalogue.h"

#include <gtest/gtest.h>

#include <set>

namespace {

Velnor::Database::CloudScanLimits Limits(std::vector<Velnor::Database::GlobalSetting> rows) {
    return CloudLimitsOf(ReadSettings(rows));
}

TEST(SettingsCatalogueTest, EachKeyIsDeclaredOnceAndFoundByItsStoredText) {
    std::set<std::u16string_view> keys;
    for (const Velnor::Database::SettingDeclaration& declaration :
         Velnor::Database::kSettingDeclarations) {
        EXPECT_TRUE(keys.insert(declaration.key).second);
        EXPECT_EQ(Velnor::Database::FindSetting(declaration.key), declaration.id);
        EXPECT_EQ(&Declaration(declaration.id), &declaration);
    }
    for (const Velnor::Database::SecretDeclaration& secret :
         Velnor::Database::kSecretDeclarations) {
        EXPECT_TRUE(keys.insert(secret.key).second);
        EXPECT_FALSE(Velnor::Database::FindSetting(secret.key))
            << "a secret never enters the snapshot";
    }
    // Stored files carry these spellings.
    EXPECT_EQ(Velnor::Database::FindSetting(u"revableDeviceProtectionState"),
              Velnor::Database::SettingKey::removableDeviceProtection);
    EXPECT_EQ(Velnor::Database::FindSetting(u"dialogApparanceCount"),
              Velnor::Database::SettingKey::dialogApparanceCount);
    EXPECT_FALSE(Velnor::Database::FindSetting(u"UpdateChannel"));
}

TEST(SettingsCatalogueTest, DefaultsWithoutRows) {
    const Velnor::Database::ServiceSettings values = Velnor::Database::ReadSettings({});
    EXPECT_EQ(values, Velnor::Database::ServiceSettings{});
    EXPECT_EQ(values.updateChannel, 3);
    EXPECT_EQ(values.removableMediaScanType, 4);
    EXPECT_EQ(values.cScanType, 1);
    EXPECT_EQ(values.dialogApparanceCount, 30);
    EXPECT_EQ(values.rSyncIntrvl, 20);
    EXPECT_EQ(values.rRCIntrvl, 5);
    EXPECT_EQ(values.adminGroup, u"velnor");
    EXPECT_EQ(values.quarantineSizeLimitMb, 2048u);
    EXPECT_EQ(values.quarantineUserShareMb, 512u);
    const Velnor::Database::CloudScanLimits limits = CloudLimitsOf(values);
    EXPECT_EQ(limits.hashMb, 10);
    EXPECT_EQ(limits.fileMb, 5);
    EXPECT_EQ(limits.fileBytes, 5242880);
}

TEST(SettingsCatalogueTest, IntegerForms) {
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
        EXPECT_EQ(Velnor::Database::ParseSettingInteger(c.text, value), c.accepted);
        EXPECT_EQ(value, c.value);
    }
}

TEST(SettingsCatalogueTest, QuarantineBudgetForms) {
    struct Case {
        std::u16string text;
        uint64_t megabytes;  // the default 2048 where refused
    };
    const Case cases[] = {
        {u"100", 100},
        {u" +7", 7},
        {u"0", 2048},
        {u"-5", 2048},
        {u"12abc", 2048},
        {u"", 2048},
        {u"8796093022207", 8796093022207},  // 2^43 - 1
        {u"8796093022208", 2048},
        {u"99999999999999999999999", 2048},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Velnor::Database::ReadSettings({{1, u"quarantineSizeLimitMb", c.text}})
                      .quarantineSizeLimitMb,
                  c.megabytes)
            << std::string(c.text.begin(), c.text.end());
    }
}

TEST(SettingsCatalogueTest, RowsApplyInOrderAndRejectedValuesKeepTheSetting) {
    const Velnor::Database::ServiceSettings values = Velnor::Database::ReadSettings({
        {1, u"updateChannel", u"abc"},
        {2, u"realTimeScanLogActive", u"TRUE"},
        {3, u"dialogApparanceCount", u""},
        {4, u"removableMediaScanType", u"3"},
        {5, u"removableMediaScanType", u"2"},
        {6, u"revableDeviceProtectionState", u"true"},
        {7, u"installLocation", u"/opt/VELNOR/Granite"},
        {8, u"UpdateChannel", u"1"},
        {9, u"cHM", u"12"},
        {10, u"cHM", u"0"},
        {11, u"updateServers", std::u16string(u"https://u.test\0\0", 16)},
        {12, u"adminGroup", u""},
    });
    EXPECT_EQ(values.updateChannel, 3);
    EXPECT_FALSE(values.realTimeScanLogActive);
    EXPECT_EQ(values.dialogApparanceCount, 30);
    EXPECT_EQ(values.removableMediaScanType, 2);
    EXPECT_TRUE(values.removableDeviceProtection);
    EXPECT_EQ(values.installLocation, u"/opt/VELNOR/Granite");
    EXPECT_EQ(values.cHM, 12);
    EXPECT_EQ(values.updateServers, u"https://u.test");
    EXPECT_EQ(values.adminGroup, u"velnor");

    // A value written over the only row: what that value alone makes, the default if refused.
    Velnor::Database::ServiceSettings written = values;
    ResetAndApplySetting(written, Velnor::Database::SettingKey::cHM, u"0");
    EXPECT_EQ(written.cHM, 0);
    ResetAndApplySetting(written, Velnor::Database::SettingKey::adminGroup, u"wheel");
    EXPECT_EQ(written.adminGroup, u"wheel");
    EXPECT_EQ(ChangedSettings(values, written),
              (std::vector<Velnor::Database::SettingKey>{
                  Velnor::Database::SettingKey::cHM, Velnor::Database::SettingKey::adminGroup}));
    EXPECT_TRUE(ChangedSettings(written, written).empty());
}

TEST(SettingsCatalogueTest, CloudLimits) {
    const Velnor::Database::CloudScanLimits type2 = Limits({{1, u"cScanType", u"2"}});
    EXPECT_EQ(type2.hashMb, 15);
    EXPECT_EQ(type2.fileMb, 10);
    EXPECT_EQ(type2.fileBytes, 10485760);

    EXPECT_EQ(Limits({{1, u"cHM", u"0"}}).hashMb, 10);
    EXPECT_EQ(Limits({{1, u"cHM", u"-3"}}).hashMb, 10);
    EXPECT_EQ(Limits({{1, u"cHM", u"25x"}}).hashMb, 25);
    // A limit too large for 32-bit bytes is capped, not wrapped negative.
    EXPECT_EQ(Limits({{1, u"cFM", u"4096"}}).fileBytes, 2147483647);
}

}  // namespace
