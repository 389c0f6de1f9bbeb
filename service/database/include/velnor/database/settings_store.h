// The settings as they are stored and as the service uses them: the GlobalSettings rows
// (velnor/database/settings_catalogue.h declares each key) and the one typed snapshot made
// of them. The installation and the removal use it over the database alone; in the running
// service every write goes through it (the requests, the configuration file, the update
// client), so that the snapshot is always what the rows say.
//
// A write stores the row(s), makes the next snapshot, publishes it and then tells the
// subscribers of the settings that changed. A reader takes the current snapshot (a shared
// pointer under a short lock) and reads it at leisure; it never waits on the database.
// Load reads every row again (start-up, reload) and tells what changed the same way.
//
// The secrets (settings password, uninstall marker word) are stored as digests and never
// enter the snapshot.
//
// Threads: any member from any thread. Writes are serialised, so none is lost; the
// subscribers are told on the writer's thread, one write at a time, and must not write
// settings themselves. Writes and Load throw the database's error: a Load then leaves the
// snapshot as it was, a write publishes the rows it stored before the failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "velnor/database/service_database.h"
#include "velnor/database/settings_catalogue.h"

namespace Velnor::Database {

class SettingsStore {
  public:
    explicit SettingsStore(Velnor::Database::ServiceDatabase& database);

    // Reads every row into a new snapshot; the subscribers of what changed are told.
    void Load();
    // The settings in force now; the declared defaults before the first Load.
    std::shared_ptr<const Velnor::Database::ServiceSettings> Current() const;

    // Stores the values (as they are stored, each in its form) and publishes the snapshot
    // they make, all in one: the subscribers are told once.
    void Set(const std::vector<std::pair<Velnor::Database::SettingKey, std::u16string>>& values);
    void SetText(Velnor::Database::SettingKey id, std::u16string text) {
        Set({{id, std::move(text)}});
    }
    void SetInteger(Velnor::Database::SettingKey id, int32_t value) {
        Set({{id, Velnor::Database::SettingText(value)}});
    }
    void SetFlag(Velnor::Database::SettingKey id, bool value) {
        Set({{id, Velnor::Database::SettingText(value)}});
    }
    // The text stored for the setting now (empty when no row holds one), read from the
    // database: what a writer compares with to store only what changes.
    std::u16string StoredText(Velnor::Database::SettingKey id) const;

    // `told` runs after each change of one of `keys` with the snapshot that made it (once
    // per write, however many of the keys changed). Subscribe before the subscriber may be
    // needed; subscriptions last as long as the store.
    using Subscriber = std::function<void(const Velnor::Database::ServiceSettings&)>;
    void Subscribe(std::vector<Velnor::Database::SettingKey> keys, Subscriber told);

    // ---- Secrets -----------------------------------------------------------------------
    // Stores the digest of `password` under the secret's key and returns it.
    std::u16string StoreSecret(Velnor::Database::SecretKey id, std::u16string_view password);
    // What an installation stores: the update channel, and each built-in secret (the
    // settings password, the uninstall marker word) as its digest, once; a value an
    // administrator set is kept.
    void StoreInstallation(int32_t updateChannel);
    // True when `word` is the uninstall marker word; the built-in word when the database
    // holds none or cannot be read. Reads the database (the removal makes no snapshot).
    bool IsUninstallMarker(const std::u16string& word) const;

  private:
    void Publish(Velnor::Database::ServiceSettings next);

    Velnor::Database::ServiceDatabase& database_;
    std::mutex writeLock_;  // one write (store, publish, tell) at a time
    mutable std::mutex currentLock_;
    std::shared_ptr<const Velnor::Database::ServiceSettings> current_;
    struct Subscription {
        std::vector<Velnor::Database::SettingKey> keys;
        Subscriber told;
    };
    std::vector<Subscription> subscriptions_;  // under writeLock_
};

}  // namespace Velnor::Database
