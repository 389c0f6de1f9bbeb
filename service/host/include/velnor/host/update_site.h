// What the update client reaches of the host: the device's identity, the engine it tests
// and reloads sets with, and the host's parts that keep what an update changes.
//
// Threads: any member from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "ipc/messages.h"
#include "velnor/engine/engine_host.h"

namespace Velnor::Host {

class UpdateSite {
  public:
    virtual ~UpdateSite() = default;
    // The device's unique identifier, known once start-up has read the settings.
    virtual std::u16string DeviceUniqueId() = 0;
    // The engine: its facts, and a test load of a staged set.
    virtual Velnor::Engine::EngineHost& Engine() = 0;
    // Loads the set in the signature folder; true when it loaded (the protection side is
    // then told of the new set).
    virtual bool ReloadEngine() = 0;
    // Stores the versions and dates of the set now in use and tells the clients.
    virtual void StoreUpdateInfo(const ServiceSystemInfoRequest& record) = 0;
    // The cloud's hash and file limits (MB) and, when not 0, its scan type.
    virtual void StoreCloudScanSettings(int32_t hashMb, int32_t fileMb, int32_t scanType) = 0;
    // Forgets every verdict the cloud gave (its rows and the hash verdict cache).
    virtual void ForgetCloudVerdicts() = 0;
    // The security center is told the protection state anew.
    virtual void ReportProtectionStatus() = 0;
};

}  // namespace Velnor::Host
