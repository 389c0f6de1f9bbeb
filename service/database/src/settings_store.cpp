#include "velnor/database/settings_store.h"

#include <algorithm>
#include <exception>

#include "velnor/database/settings_password.h"

namespace Velnor::Database {

SettingsStore::SettingsStore(Velnor::Database::ServiceDatabase& database)
    : database_(database), current_(std::make_shared<const Velnor::Database::ServiceSettings>()) {}

std::shared_ptr<const Velnor::Database::ServiceSettings> SettingsStore::Current() const {
    std::lock_guard hold(currentLock_);
    return current_;
}

void SettingsStore::Load() {
    std::lock_guard hold(writeLock_);
    Publish(ReadSettings(database_.GetGlobalSettings()));
}

void SettingsStore::Set(
    const std::vector<std::pair<Velnor::Database::SettingKey, std::u16string>>& values) {
    std::lock_guard hold(writeLock_);
    Velnor::Database::ServiceSettings next = *Current();
    try {
        for (const auto& [id, text] : values) {
            database_.SetGlobalSetting(std::u16string(Declaration(id).key), text);
            // The row is now the key's only value: the snapshot holds what it alone makes.
            ResetAndApplySetting(next, id, text);
        }
    } catch (...) {
        // The rows stored before the failure are in force all the same.
        Publish(std::move(next));
        throw;
    }
    Publish(std::move(next));
}

std::u16string SettingsStore::StoredText(Velnor::Database::SettingKey id) const {
    std::u16string text;
    for (const Velnor::Database::GlobalSetting& row : database_.GetGlobalSettings()) {
        if (row.Key == Declaration(id).key) text = row.Value;
    }
    return text;
}

void SettingsStore::Publish(Velnor::Database::ServiceSettings next) {
    auto published = std::make_shared<const Velnor::Database::ServiceSettings>(std::move(next));
    std::shared_ptr<const Velnor::Database::ServiceSettings> before;
    {
        std::lock_guard hold(currentLock_);
        before = std::exchange(current_, published);
    }
    const std::vector<Velnor::Database::SettingKey> changed = ChangedSettings(*before, *published);
    for (const Subscription& subscription : subscriptions_) {
        const bool concerned =
            std::any_of(changed.begin(), changed.end(), [&](Velnor::Database::SettingKey id) {
                return std::find(subscription.keys.begin(), subscription.keys.end(), id) !=
                       subscription.keys.end();
            });
        if (concerned) subscription.told(*published);
    }
}

void SettingsStore::Subscribe(std::vector<Velnor::Database::SettingKey> keys, Subscriber told) {
    std::lock_guard hold(writeLock_);
    subscriptions_.push_back({std::move(keys), std::move(told)});
}

std::u16string SettingsStore::StoreSecret(Velnor::Database::SecretKey id,
                                          std::u16string_view password) {
    std::u16string digest = Velnor::Database::SettingsPassword::Hash(password);
    std::lock_guard hold(writeLock_);
    database_.SetGlobalSetting(std::u16string(Declaration(id).key), digest);
    return digest;
}

void SettingsStore::StoreInstallation(int32_t updateChannel) {
    SetInteger(Velnor::Database::SettingKey::updateChannel, updateChannel);
    for (Velnor::Database::SecretKey id : {Velnor::Database::SecretKey::settingsPassword,
                                           Velnor::Database::SecretKey::uninstallMarker}) {
        const Velnor::Database::SecretDeclaration& secret = Declaration(id);
        bool present = false;
        for (const Velnor::Database::GlobalSetting& row : database_.GetGlobalSettings()) {
            present = present || (row.Key == secret.key && !row.Value.empty());
        }
        if (!present) StoreSecret(id, secret.builtIn);
    }
}

bool SettingsStore::IsUninstallMarker(const std::u16string& word) const {
    const Velnor::Database::SecretDeclaration& marker =
        Declaration(Velnor::Database::SecretKey::uninstallMarker);
    std::u16string stored;
    try {
        for (const Velnor::Database::GlobalSetting& row : database_.GetGlobalSettings()) {
            if (row.Key == marker.key) stored = row.Value;
        }
    } catch (const std::exception&) {
        // No database (a damaged or half-removed installation): the built-in word holds.
    }
    if (stored.empty()) return word == marker.builtIn;
    return Velnor::Database::SettingsPassword::Verify(word, stored);
}

}  // namespace Velnor::Database
