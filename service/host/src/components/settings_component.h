// The service's settings and options: the values read at start-up (GlobalSettings rows, the
// SystemInfo row's options) and changed by the option requests, and the status requests
// (system information, drives, signatures, mail senders, passwords).
//
// The values form one immutable snapshot: a reader takes the current one (a shared pointer,
// under a short lock) and reads it at leisure; a change copies it, changes the copy and
// swaps it in under the same lock. Changes are serialised, so none is lost.
//
// Threads: any member from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "components/guess_delay.h"
#include "components/protection_switches.h"
#include "components/request_call.h"
#include "velnor/database/service_database.h"
#include "velnor/host/global_settings.h"
#include "velnor/seams/protection_operations.h"

struct ServiceOptions {
    GlobalSettingsValues settings;
    bool autoUpdateEnabled = false;
    int32_t updatePeriod = 0;
    int64_t maxFileSizeToBeScanned = 0;
    bool realTimeScanActiveAtStart = false;
    std::u16string fileTypesText;  // upper case, "|" between types
    std::vector<std::u16string> fileTypesToBeScanned;
    bool suspiciousScanEnabled = true;
    int32_t suggestedAction = 0;

    void SetFileTypes(const std::u16string& text);
};

class SettingsComponent {
  public:
    // What the status requests read of the rest of the service.
    struct Status {
        std::function<ServiceSystemInfoResponse()> systemInfo;
        std::function<bool(const std::u16string&)> verifyPassword;
        std::function<bool()> engineAvailable;
    };

    SettingsComponent(ServiceDatabase& database, ProtectionSwitches& switches,
                      ProtectionOperations& protection, HostLog log, Status status);

    std::shared_ptr<const ServiceOptions> Options() const;
    // True while the engine has its signatures (and where nothing tells: always).
    bool EngineAvailable() const { return !status_.engineAvailable || status_.engineAvailable(); }
    // Copies the current values, applies the change to the copy and swaps it in.
    void Update(const std::function<void(ServiceOptions&)>& change);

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
    SerializedObject GetSystemInfo(const RequestCall&);
    SerializedObject GetLogicalDrives(const RequestCall&);
    SerializedObject GetLogicalDrivesAlt(const RequestCall&);
    SerializedObject GetLogicalDrivesFiltered(const RequestCall&);
    SerializedObject GetDigitalSignature(const RequestCall&, const ServiceDigitalSignatureRequest&);
    SerializedObject ScanEmailSender(const RequestCall&, const ServiceScanEmailSenderRequest&);

  private:
    ServiceDatabase& database_;
    ProtectionSwitches& switches_;
    ProtectionOperations& protection_;
    HostLog log_;
    Status status_;
    GuessDelay guesses_;
    mutable std::mutex lock_;  // options_ (the pointer), and serialises Update
    std::shared_ptr<const ServiceOptions> options_;
};
