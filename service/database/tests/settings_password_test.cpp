#include "velnor/database/settings_password.h"

#include <gtest/gtest.h>

namespace {

TEST(SettingsPasswordTest, DigestVerifiesOnlyItsPassword) {
    std::u16string stored = SettingsPassword::Hash(u"1234");
    EXPECT_TRUE(SettingsPassword::IsHash(stored));
    EXPECT_EQ(stored.find(u"1234"), std::u16string::npos);
    EXPECT_TRUE(SettingsPassword::Verify(u"1234", stored));
    EXPECT_FALSE(SettingsPassword::Verify(u"1235", stored));
    EXPECT_FALSE(SettingsPassword::Verify(u"", stored));
    // A new salt every time.
    EXPECT_NE(SettingsPassword::Hash(u"1234", 1000), SettingsPassword::Hash(u"1234", 1000));
    std::u16string lone = std::u16string(u"p\xD800w");
    EXPECT_TRUE(SettingsPassword::Verify(lone, SettingsPassword::Hash(lone, 1000)));
}

TEST(SettingsPasswordTest, MalformedStoredValuesVerifyNothing) {
    std::u16string good = SettingsPassword::Hash(u"x", 1000);
    std::u16string bad[] = {
        u"",
        u"x",
        u"0A000000",  // the reversible stored-value form of an older release
        u"pbkdf2-sha256$1000$00$00",
        u"pbkdf2-sha256$0" + good.substr(good.find(u'$', 14)),
        u"pbkdf2-sha256$99999999999" + good.substr(good.find(u'$', 14)),
        u"pbkdf2-sha1" + good.substr(13),
        good + u"0",
    };
    for (const auto& stored : bad) {
        EXPECT_FALSE(SettingsPassword::IsHash(stored));
        EXPECT_FALSE(SettingsPassword::Verify(u"x", stored));
    }
}

}  // namespace
