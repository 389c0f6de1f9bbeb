// The settings store: writes reach the rows, the snapshot and the subscribers of what changed.
#include "velnor/database/settings_store.h"

#include <gtest/gtest.h>

#include "platform/testing/temp_folder.h"
#include "velnor/database/init_database.h"
#include "velnor/database/settings_password.h"

namespace {

class SettingsStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        InitDatabase(database_, Velnor::Database::DatabasePaths::In(root_.WideJoin("data")), {});
        store_.Load();
    }
    std::u16string Stored(std::u16string_view key) {
        std::u16string value;
        for (const Velnor::Database::GlobalSetting& row : database_.GetGlobalSettings()) {
            if (row.Key == key) value = row.Value;
        }
        return value;
    }

    testing_support::TempFolder root_;
    Velnor::Database::ServiceDatabase database_;
    Velnor::Database::SettingsStore store_{database_};
};

TEST_F(SettingsStoreTest, AWriteStoresTheRowPublishesTheSnapshotAndTellsOnlyItsSubscribers) {
    std::vector<int32_t> cloudTold;
    int groupTold = 0;
    store_.Subscribe(
        {Velnor::Database::SettingKey::cHM, Velnor::Database::SettingKey::cScanType},
        [&](const Velnor::Database::ServiceSettings& now) { cloudTold.push_back(now.cHM); });
    store_.Subscribe({Velnor::Database::SettingKey::adminGroup},
                     [&](const Velnor::Database::ServiceSettings&) { ++groupTold; });
    const std::shared_ptr<const Velnor::Database::ServiceSettings> before = store_.Current();

    store_.Set({{Velnor::Database::SettingKey::cHM, u"12"},
                {Velnor::Database::SettingKey::cScanType, u"2"}});
    EXPECT_EQ(Stored(u"cHM"), u"12");
    EXPECT_EQ(Stored(u"cScanType"), u"2");
    EXPECT_EQ(store_.Current()->cHM, 12);
    EXPECT_EQ(CloudLimitsOf(*store_.Current()).fileMb, 10);
    EXPECT_EQ(cloudTold, std::vector<int32_t>{12}) << "one write, told once";
    EXPECT_EQ(before->cHM, 0) << "a reader keeps the snapshot it took";

    // The same value again changes nothing and tells no one; a refused value is stored as
    // given and counts as the default, as it will when read back.
    store_.SetInteger(Velnor::Database::SettingKey::cHM, 12);
    store_.SetText(Velnor::Database::SettingKey::cHM, u"none");
    EXPECT_EQ(Stored(u"cHM"), u"none");
    EXPECT_EQ(store_.Current()->cHM, 0);
    EXPECT_EQ(cloudTold, (std::vector<int32_t>{12, 0}));
    EXPECT_EQ(groupTold, 0);
    EXPECT_EQ(*store_.Current(), ReadSettings(database_.GetGlobalSettings()));
}

TEST_F(SettingsStoreTest, LoadTakesUpRowsWrittenBesideTheStore) {
    std::vector<std::u16string> told;
    store_.Subscribe(
        {Velnor::Database::SettingKey::adminGroup},
        [&](const Velnor::Database::ServiceSettings& now) { told.push_back(now.adminGroup); });
    database_.SetGlobalSetting(u"adminGroup", u"wheel");
    EXPECT_EQ(store_.Current()->adminGroup, u"velnor");
    store_.Load();
    EXPECT_EQ(store_.Current()->adminGroup, u"wheel");
    store_.Load();
    EXPECT_EQ(told, std::vector<std::u16string>{u"wheel"});
}

TEST_F(SettingsStoreTest, SecretsAreStoredAsDigestsOnceAndStayOutOfTheSnapshot) {
    const Velnor::Database::ServiceSettings before = *store_.Current();
    store_.StoreInstallation(1);
    EXPECT_EQ(store_.Current()->updateChannel, 1);
    const std::u16string marker = Stored(u"uninstallMarker");
    EXPECT_TRUE(Velnor::Database::SettingsPassword::Verify(u"9276", Stored(u"pass")));
    EXPECT_TRUE(Velnor::Database::SettingsPassword::Verify(u"RemoveViaSetupTools", marker));
    EXPECT_TRUE(store_.IsUninstallMarker(u"RemoveViaSetupTools"));
    EXPECT_FALSE(store_.IsUninstallMarker(u"removeviasetuptools"));

    // A second installation keeps what is there.
    store_.StoreSecret(Velnor::Database::SecretKey::settingsPassword, u"chosen");
    store_.StoreInstallation(3);
    EXPECT_TRUE(Velnor::Database::SettingsPassword::Verify(u"chosen", Stored(u"pass")));
    EXPECT_EQ(Stored(u"uninstallMarker"), marker);
    Velnor::Database::ServiceSettings expected = before;
    expected.updateChannel = 3;
    EXPECT_EQ(*store_.Current(), expected);
}

TEST(SettingsStoreWithoutDatabaseTest, TheBuiltInMarkerWordHoldsWhenNothingCanBeRead) {
    Velnor::Database::ServiceDatabase closed;
    Velnor::Database::SettingsStore store(closed);
    EXPECT_TRUE(store.IsUninstallMarker(u"RemoveViaSetupTools"));
    EXPECT_FALSE(store.IsUninstallMarker(u"other"));
    EXPECT_THROW(store.SetInteger(Velnor::Database::SettingKey::cHM, 1), std::exception);
    EXPECT_EQ(store.Current()->cHM, 0) << "a failed write publishes nothing";
}

}  // namespace
