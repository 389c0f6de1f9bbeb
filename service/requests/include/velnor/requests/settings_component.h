// The service's scan options: the values read at start-up (the SystemInfo row's options, and
// the removable-drive choice they start from), the settings password, the option requests
// that change them, and the requests that read them. The GlobalSettings keys are the
// settings store's (velnor/database/settings_store.h), which this component writes through.
//
// The options form one immutable snapshot: a reader takes the current one (a shared pointer,
// under a short lock) and reads it at leisure; a change copies it, changes the copy and
// swaps it in under the same lock. Changes are serialised, so none is lost.
//
// The settings password is kept as its salted digest under "pass", which request 44 sets
// and request 107 checks; with none stored the built-in default counts.
//
// Threads: any member from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velnor/requests/guess_delay.h"
#include "velnor/requests/protection_switches.h"
#include "velnor/requests/request_call.h"
#include "velnor/database/settings_store.h"
#include "velnor/database/service_database.h"
#include "velnor/engine/engine_host.h"

namespace Velnor::Requests {

struct ServiceOptions {
    // The removable-drive scan choice: the setting "removableMediaScanType" at start, 2
    // when the stored options scan every removable drive, and then what request 91 sets.
    int32_t removableMediaScanType = 4;
    bool autoUpdateEnabled = false;
    int32_t updatePeriod = 0;
    int64_t maxFileSizeToBeScanned = 0;
    std::u16string fileTypesText;  // upper case, "|" between types
    std::vector<std::u16string> fileTypesToBeScanned;
    // Kept here so that no scan reads the database for a file.
    bool suspiciousScanEnabled = true;
    bool archiveScanEnabled = false;
    int32_t suggestedAction = 0;

    void SetFileTypes(const std::u16string& text);
};

class SettingsComponent {
  public:
    // store: loaded before Load.
    SettingsComponent(Velnor::Database::ServiceDatabase& database,
                      Velnor::Database::SettingsStore& store, ProtectionSwitches& switches,
                      Velnor::Engine::EngineHost& engine, HostLog log);

    // Start-up: the stored options and the settings password's digest (throws on a database
    // error).
    void Load();

    std::shared_ptr<const ServiceOptions> Options() const;
    // True while the engine has its signatures.
    bool EngineAvailable() const { return engine_.SignatureDatabaseLoaded(); }
    // Copies the current values, applies the change to the copy and swaps it in.
    void Update(const std::function<void(ServiceOptions&)>& change);

    // ---- The settings password and the uninstall marker word ---------------------------
    // Stores the digest of the password (trailing NULs removed) under "pass" and keeps it.
    void SetSettingsPassword(const std::u16string& password);
    // True when `typed` is the settings password.
    bool IsSettingsPassword(const std::u16string& typed) const;

    // The settings (GlobalSettings keys), for what is read or written there alone.
    Velnor::Database::SettingsStore& Store() { return store_; }
    const Velnor::Database::SettingsStore& Store() const { return store_; }

    // ---- Requests ----------------------------------------------------------------------
    SerializedObject SetAutoUpdateFeatures(const RequestCall&, const ServiceAutoUpdateFeatures&);
    SerializedObject GetAutoUpdateFeatures(const RequestCall&);
    SerializedObject SetMaxFileSizeToBeScanned(const RequestCall&,
                                               const ServiceMaxFileSizeToBeScanned&);
    SerializedObject GetMaxFileSizeToBeScanned(const RequestCall&);
    SerializedObject SetFileTypesToBeScanned(const RequestCall&, const ServiceFileTypesToBeScanned&);
    SerializedObject GetFileTypesToBeScanned(const RequestCall&);
    SerializedObject SetRememberChoiceScanAllRemovableDrives(
        const RequestCall&, const ServiceRememberChoiseScanAllRemovableDrives&);
    SerializedObject GetRememberChoiceScanAllRemovableDrives(const RequestCall&);
    SerializedObject SetRealTimeScanActiveAtStart(const RequestCall&,
                                                  const ServiceRealTimeScanActiveAtStart&);
    SerializedObject GetRealTimeScanActiveAtStart(const RequestCall&);
    SerializedObject SetArchiveScan(const RequestCall&, const ServiceArchiveScanRequestResponse&);
    SerializedObject GetArchiveScan(const RequestCall&);
    SerializedObject SetSuspiciousScan(const RequestCall&,
                                       const ServiceSuspiciousScanRequestResponse&);
    SerializedObject GetSuspiciousScan(const RequestCall&);
    SerializedObject SetSuggestedAction(const RequestCall&,
                                        const ServiceSuggestedActionRequestResponse&);
    SerializedObject GetSuggestedAction(const RequestCall&);
    SerializedObject SaveScanSettings(const RequestCall&);
    SerializedObject SetSettingsPassword(const RequestCall&, const ServiceUserPassword&);
    SerializedObject VerifySettingsPassword(const RequestCall&, const ServiceUserPassword&);

  private:
    Velnor::Database::ServiceDatabase& database_;
    Velnor::Database::SettingsStore& store_;
    ProtectionSwitches& switches_;
    Velnor::Engine::EngineHost& engine_;
    HostLog log_;
    GuessDelay guesses_;
    mutable std::mutex lock_;  // options_ (the pointer), and serialises Update
    std::shared_ptr<const ServiceOptions> options_;
    mutable std::mutex passwordLock_;
    std::u16string passwordDigest_;  // empty: the built-in default
};

}  // namespace Velnor::Requests
