#include "velnor/database/settings_password.h"

#include <gtest/gtest.h>

#include "support/database_fixture.h"
#include "velnor/database/stored_value.h"

namespace {

TEST(SettingsPasswordTest, DigestVerifiesOnlyItsPassword) {
    std::u16string stored = SettingsPassword::Hash(u"1234");
    EXPECT_TRUE(SettingsPassword::IsHash(stored));
    // The password is nowhere in what is stored (a password of letters no hex digit spells:
    // digits alone turn up in a random salt now and then).
    EXPECT_EQ(SettingsPassword::Hash(u"sprout").find(u"sprout"), std::u16string::npos);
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

namespace {

TEST(StoredValueTest, EncodesTheSerialisedTextAsUpperCaseHexAndBack) {
    EXPECT_EQ(ConvertStoredValue(u"abc", true), u"03000000610062006300");
    EXPECT_EQ(ConvertStoredValue(std::u16string(u"abc\0\0", 5), true), u"03000000610062006300");
    EXPECT_EQ(ConvertStoredValue(u"", true), u"00000000");
    EXPECT_EQ(ConvertStoredValue(u"\u00e9", true), u"01000000E900");
    struct Case {
        std::u16string stored;
        std::u16string text;
    } cases[] = {
        {u"03000000610062006300", u"abc"},
        {u"0500000061006200630000000000", u"abc"},  // trailing NULs dropped
        {u"0300000061", u""},                       // count beyond the bytes
        {u"0G000000", u""},
        {u"123", u""},
        {u"", u""},
    };
    for (const Case& c : cases) EXPECT_EQ(ConvertStoredValue(c.stored, false), c.text);
}

using SettingsPasswordStoreTest = database_test::DatabaseTest;

TEST_F(SettingsPasswordStoreTest, LoadTurnsEarlierStoredFormsIntoDigests) {
    // No value: the fallback's digest, nothing stored.
    EXPECT_TRUE(
        SettingsPassword::Verify(u"0000", SettingsPassword::LoadDigest(db(), u"pass", u"0000")));
    EXPECT_EQ(SettingsPassword::LoadDigest(db(), u"restPass", u""), u"");
    EXPECT_TRUE(db().GetGlobalSettings().empty());
    // The reversible form of an earlier release is replaced by its digest.
    db().SetGlobalSetting(u"pass", ConvertStoredValue(u"4321", true));
    std::u16string digest = SettingsPassword::LoadDigest(db(), u"pass", u"0000");
    EXPECT_TRUE(SettingsPassword::Verify(u"4321", digest));
    ASSERT_EQ(db().GetGlobalSettings().size(), 1u);
    EXPECT_EQ(db().GetGlobalSettings()[0].Value, digest);
    EXPECT_EQ(SettingsPassword::LoadDigest(db(), u"pass", u"0000"), digest);
    SettingsPassword::Store(db(), u"restPass", u"reset");
    EXPECT_TRUE(
        SettingsPassword::Verify(u"reset", SettingsPassword::LoadDigest(db(), u"restPass", u"")));
}

}  // namespace
