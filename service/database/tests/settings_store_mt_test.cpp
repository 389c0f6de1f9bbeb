// Writers and readers of the settings store at once: no write is lost, and every snapshot a
// reader takes is one the writes published whole.
#include "velnor/database/settings_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/testing/temp_folder.h"
#include "velnor/database/init_database.h"

namespace {

TEST(SettingsStoreMtTest, ConcurrentWritesAllLandAndReadersSeeWholeSnapshots) {
    testing_support::TempFolder root;
    Velnor::Database::ServiceDatabase database;
    InitDatabase(database, Velnor::Database::DatabasePaths::In(root.WideJoin("data")), {});
    Velnor::Database::SettingsStore store(database);
    store.Load();
    std::atomic<int> told{0};
    store.Subscribe({Velnor::Database::SettingKey::cHM, Velnor::Database::SettingKey::cFM},
                    [&](const Velnor::Database::ServiceSettings&) { ++told; });

    constexpr int kRounds = 50;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            const std::shared_ptr<const Velnor::Database::ServiceSettings> now = store.Current();
            // The two are always written together with the same value.
            EXPECT_EQ(now->cHM, now->cFM);
        }
    });
    std::vector<std::thread> writers;
    writers.emplace_back([&] {
        for (int i = 1; i <= kRounds; ++i) {
            store.Set({{Velnor::Database::SettingKey::cHM, Velnor::Database::SettingText(i)},
                       {Velnor::Database::SettingKey::cFM, Velnor::Database::SettingText(i)}});
        }
    });
    writers.emplace_back([&] {
        for (int i = 1; i <= kRounds; ++i)
            store.SetInteger(Velnor::Database::SettingKey::dialogApparanceCount, i);
    });
    for (std::thread& writer : writers) writer.join();
    done = true;
    reader.join();

    EXPECT_EQ(told, kRounds);
    EXPECT_EQ(store.Current()->cHM, kRounds);
    EXPECT_EQ(store.Current()->dialogApparanceCount, kRounds);
    EXPECT_EQ(*store.Current(), ReadSettings(database.GetGlobalSettings()));
}

}  // namespace
