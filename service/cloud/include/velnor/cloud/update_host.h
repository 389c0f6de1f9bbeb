// What the update client needs of the service that runs it. The service implements
// UpdateHost over its context (settings, engine, database, event broadcast, stop event);
// the update client calls it from its own threads.
//
// Threads: every member may be called from the update-check and update-apply threads, at
// the same time; implementations serialise what needs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "ipc/messages.h"
#include "platform/event.h"
#include "umbrane/object_model.h"
#include "velnor/cloud/http_request.h"

namespace Velnor::Cloud {

// The settings of one run, read at its start.
struct UpdateSettings {
    std::u16string baseUrl;          // the update server, "https://host[:port]", no trailing slash
    Kestrin::Net::TlsSettings tls;   // the CA file that server's chain must lead to
    std::u16string deviceUniqueId;
    int32_t operatingSystem = 0;     // the code the protocol sends
    int32_t updateChannel = 3;
    int32_t products = 0;
    // PEM public key (Ed25519 or RSA) of the update publisher, the one key every package
    // (program and database) must be signed with; without it no package is taken.
    std::string publisherKeyFile;
    std::string sevenZipLibrary;     // absolute path of the 7-Zip library
    std::u16string archivePassword;  // of the suite's own packages
    // Bounds of the answers and packages.
    uint64_t maxAnswerBytes = uint64_t{1} << 20;
    uint64_t maxPackageBytes = uint64_t{512} << 20;
    uint64_t maxExtractedBytes = uint64_t{2} << 30;
    uint64_t maxExtractedMembers = 10000;
    // Limits of every exchange (answer and package caps are set from the two above); a
    // package download may take downloadTimeout in all.
    Kestrin::Net::TransferLimits transfer;
    std::chrono::seconds downloadTimeout{std::chrono::minutes(30)};
    // How long a check waits for the engine's versions; without them it asks for a complete
    // database instead.
    std::chrono::milliseconds engineWait{std::chrono::seconds(60)};
};

// The versions of the loaded databases; all 0 while no engine is loaded.
struct EngineVersions {
    int32_t gms = 0, gbs = 0, pes = 0, uas = 0;
    int32_t gmsDate = 0;  // creation time of the main database
};

class UpdateHost {
  public:
    virtual ~UpdateHost() = default;

    // The data folder's "Signatures" folder, from which the engine loads.
    virtual std::string SignatureFolder() = 0;
    // The data folder's "Updates" folder (same file system as the signature folder).
    virtual std::string UpdatesFolder() = 0;
    virtual UpdateSettings Settings() = 0;

    virtual EngineVersions Versions() = 0;
    // True while the service replaces its engine.
    virtual bool EngineReloading() = 0;
    // The engine library's CreateInstance; null while the library is not bound.
    virtual Umbrane::CreateInstanceFunction EngineFactory() = 0;
    // Loads a throw-away engine on folder: true when it initialises on that set.
    virtual bool TestSignatureSet(const std::string& folder) = 0;
    // Makes a new engine on the signature folder current; on false the previous engine stays.
    virtual bool ReloadEngine() = 0;

    // The update information in the database, then event 24 (UpdateApplied) to clients.
    virtual void StoreUpdateInfo(const ServiceSystemInfoRequest& record) = 0;
    // The cloud-scan limits of a check answer ("cHM", "cFM"), then the scan type when it is
    // not 0, else the limits reloaded.
    virtual void StoreCloudScanSettings(int32_t hashMB, int32_t fileMB, int32_t scanType) = 0;
    // Empties the hash verdict cache and the SuspiciousFiles rows.
    virtual void ClearCloudVerdicts() = 0;
    // Tells the security center the protection state after a run.
    virtual void ReportProtectionStatus() = 0;

    // Events to every connected client.
    virtual void SendUpdateProgress(int32_t percent) = 0;  // 6
    virtual void SendNoUpdate() = 0;                       // 8
    virtual void SendUpdateFailed() = 0;                   // 27
    virtual void SendUpdateAvailable() = 0;                // 28

    // Set when the service stops; every wait of the update client also waits on it.
    virtual platform::Event& StopEvent() = 0;

    // One line of the service's log.
    virtual void Log(std::string_view line) = 0;
};

}  // namespace Velnor::Cloud
