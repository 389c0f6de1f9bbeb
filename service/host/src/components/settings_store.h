// The settings as they are stored: the GlobalSettings rows and the remote management host,
// over the database alone. The installation and the removal use it without the rest of the
// service (no engine, protection, threads or scheduler); the settings component writes
// through it and keeps the values in force in memory.
//
// Threads: any member from any thread (the database serialises itself). Writes throw the
// database's error.
#pragma once

#include <cstdint>
#include <string>

#include "velnor/database/service_database.h"

class SettingsStore {
  public:
    explicit SettingsStore(ServiceDatabase& database) : database_(database) {}

    // What an installation stores: the update channel, and the built-in secrets (the
    // settings password, the uninstall marker word) as their digests, once; a value an
    // administrator set is kept.
    void StoreInstallation(int32_t updateChannel);
    void SetInstallLocation(const std::u16string& location);
    // True when `word` is the uninstall marker word (setting "uninstallMarker"); the
    // built-in word when the database holds none or cannot be read.
    bool IsUninstallMarker(const std::u16string& word) const;
    // The silent installation flag, read from the database at every call.
    bool IsSilentInstall() const;
    void SetSilentInstall(bool silent);
    void SetRealTimeScanLogActive(bool active);
    // The remote management host (trailing NULs removed) and its key.
    void SetRemoteHosts(std::u16string host, const std::u16string& key);

  private:
    ServiceDatabase& database_;
};
