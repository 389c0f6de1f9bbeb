#include "velnor/database/settings_store.h"

#include <algorithm>
#include <exception>

#include "velnor/database/settings_password.h"

SettingsStore::SettingsStore(ServiceDatabase& database)
    : database_(database), current_(std::make_shared<const ServiceSettings>()) {}

std::shared_ptr<const ServiceSettings> SettingsStore::Current() const {
    std::lock_guard hold(currentLock_);
    return current_;
}

void SettingsStore::Load() {
    std::lock_guard hold(writeLock_);
    Publish(ReadSettings(database_.GetGlobalSettings()));
}

void SettingsStore::Set(const std::vector<std::pair<SettingKey, std::u16string>>& values) {
    std::lock_guard hold(writeLock_);
    ServiceSettings next = *Current();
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

std::u16string SettingsStore::StoredText(SettingKey id) const {
    std::u16string text;
    for (const GlobalSetting& row : database_.GetGlobalSettings()) {
        if (row.Key == Declaration(id).key) text = row.Value;
    }
    return text;
}

void SettingsStore::Publish(ServiceSettings next) {
    auto published = std::make_shared<const ServiceSettings>(std::move(next));
    std::shared_ptr<const ServiceSettings> before;
    {
        std::lock_guard hold(currentLock_);
        before = std::exchange(current_, published);
    }
    const std::vector<SettingKey> changed = ChangedSettings(*before, *published);
    for (const Subscription& subscription : subscriptions_) {
        const bool concerned = std::any_of(
            changed.begin(), changed.end(), [&](SettingKey id) {
                return std::find(subscription.keys.begin(), subscription.keys.end(), id) !=
                       subscription.keys.end();
            });
        if (concerned) subscription.told(*published);
    }
}

void SettingsStore::Subscribe(std::vector<SettingKey> keys, Subscriber told) {
    std::lock_guard hold(writeLock_);
    subscriptions_.push_back({std::move(keys), std::move(told)});
}

std::u16string SettingsStore::StoreSecret(SecretKey id, std::u16string_view password) {
    std::u16string digest = SettingsPassword::Hash(password);
    std::lock_guard hold(writeLock_);
    database_.SetGlobalSetting(std::u16string(Declaration(id).key), digest);
    return digest;
}

void SettingsStore::StoreInstallation(int32_t updateChannel) {
    SetInteger(SettingKey::updateChannel, updateChannel);
    for (SecretKey id : {SecretKey::settingsPassword, SecretKey::uninstallMarker}) {
        const SecretDeclaration& secret = Declaration(id);
        bool present = false;
        for (const GlobalSetting& row : database_.GetGlobalSettings()) {
            present = present || (row.Key == secret.key && !row.Value.empty());
        }
        if (!present) StoreSecret(id, secret.builtIn);
    }
}

bool SettingsStore::IsUninstallMarker(const std::u16string& word) const {
    const SecretDeclaration& marker = Declaration(SecretKey::uninstallMarker);
    std::u16string stored;
    try {
        for (const GlobalSetting& row : database_.GetGlobalSettings()) {
            if (row.Key == marker.key) stored = row.Value;
        }
    } catch (const std::exception&) {
        // No database (a damaged or half-removed installation): the built-in word holds.
    }
    if (stored.empty()) return word == marker.builtIn;
    return SettingsPassword::Verify(word, stored);
}
