#include "velnor/database/settings_password.h"

#include <gtest/gtest.h>

#include "support/database_fixture.h"
#include "velnor/database/stored_value.h"

namespace {

TEST(SettingsPasswordTest, DigestVerifiesOnlyItsPassword) {
    std::u16string stored = Velnor::Database::SettingsPassword::Hash(u"1234");
    EXPECT_TRUE(Velnor::Database::SettingsPassword::IsHash(stored));
    // The password is nowhere in what is stored (a password of letters no hex digit spells:
    // digits alone turn up in a random salt now and then).
    EXPECT_EQ(Velnor::Database::SettingsPassword::Hash(u"sprout").find(u"sprout"),
              std::u16string::npos);
    EXPECT_TRUE(Velnor::Database::SettingsPassword::Verify(u"1234", stored));
    EXPECT_FALSE(Velnor::Database::SettingsPassword::Verify(u"1235", stored));
    EXPECT_FALSE(Velnor::Database::SettingsPassword::Verify(u"", stored));
    // A new salt every time.
    EXPECT_NE(Velnor::Database::SettingsPassword::Hash(u"1234", 1000),
              Velnor::Database::SettingsPassword::Hash(u"1234", 1000));
    std::u16string lone = std::u16string(u"p\xD800w");
    EXPECT_TRUE(Velnor::Database::SettingsPassword::Verify(
        lone, Velnor::Database::SettingsPassword::Hash(lone, 1000)));
}

TEST(SettingsPasswordTest, MalformedStoredValuesVerifyNothing) {
    std::u16string good = Velnor::Database::SettingsPassword::Hash(u"x", 1000);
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
        EXPECT_FALSE(Velnor::Database::SettingsPassword::IsHash(stored));
        EXPECT_FALSE(Velnor::Database::SettingsPassword::Verify(u"x", stored));
    }
}

}  // namespace

namespace {

TEST(StoredValueTest, EncodesTheSerialisedTextAsUpperCaseHexAndBack) {
    EXPECT_EQ(Velnor::Database::ConvertStoredValue(u"abc", true), u"03000000610062006300");
    EXPECT_EQ(Velnor::Database::ConvertStoredValue(std::u16string(u"abc\0\0", 5), true),
              u"03000000610062006300");
    EXPECT_EQ(Velnor::Database::ConvertStoredValue(u"", true), u"00000000");
    EXPECT_EQ(Velnor::Database::ConvertStoredValue(u"\u00e9", true), u"01000000E900");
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
    for (const Case& c : cases)
        EXPECT_EQ(Velnor::Database::ConvertStoredValue(c.stored, false), c.text);
}

using SettingsPasswordStoreTest = database_test::DatabaseTest;

TEST_F(SettingsPasswordStoreTest, LoadTurnsEarlierStoredFormsIntoDigests) {
    // No value: the fallback's digest, nothing stored.
    EXPECT_TRUE(Velnor::Database::SettingsPassword::Verify(
        u"0000", Velnor::Database::SettingsPassword::LoadDigest(db(), u"pass", u"0000")));
    EXPECT_EQ(Velnor::Database::SettingsPassword::LoadDigest(db(), u"restPass", u""), u"");
    EXPECT_TRUE(db().GetGlobalSettings().empty());
    // The reversible form of an earlier release is replaced by its digest.
    db().SetGlobalSetting(u"pass", Velnor::Database::ConvertStoredValue(u"4321", true));
    std::u16string digest = Velnor::Database::SettingsPassword::LoadDigest(db(), u"pass", u"0000");
    EXPECT_TRUE(Velnor::Database::SettingsPassword::Verify(u"4321", digest));
    ASSERT_EQ(db().GetGlobalSettings().size(), 1u);
    EXPECT_EQ(db().GetGlobalSettings()[0].Value, digest);
    EXPECT_EQ(Velnor::Database::SettingsPassword::LoadDigest(db(), u"pass", u"0000"), digest);
    Velnor::Database::SettingsPassword::Store(db(), u"restPass", u"reset");
    EXPECT_TRUE(Velnor::Database::SettingsPassword::Verify(
        u"reset", Velnor::Database::SettingsPassword::LoadDigest(db(), u"restPass", u"")));
}

}  // namespace
