// What clients ask threat protection to look up for them: the drive lists (the removable
// drives, every drive) and the mail verdict of a sender address, while mail protection is
// on and the engine has its signatures.
//
// Threads: any member from any thread.
#pragma once

#include "velnor/requests/protection_switches.h"
#include "velnor/requests/request_call.h"
#include "velnor/engine/engine_host.h"
#include "velnor/seams/protection_operations.h"

namespace Velnor::Requests {

class ProtectionQueries {
  public:
    ProtectionQueries(Velnor::Seams::ProtectionOperations& protection,
                      const ProtectionSwitches& switches, const Velnor::Engine::EngineHost& engine)
        : protection_(protection), switches_(switches), engine_(engine) {}

    // ---- Requests ----------------------------------------------------------------------
    SerializedObject GetLogicalDrives(const RequestCall&);
    SerializedObject GetLogicalDrivesAlt(const RequestCall&);
    SerializedObject GetLogicalDrivesFiltered(const RequestCall&);
    SerializedObject ScanEmailSender(const RequestCall&, const ServiceScanEmailSenderRequest&);

  private:
    Velnor::Seams::ProtectionOperations& protection_;
    const ProtectionSwitches& switches_;
    const Velnor::Engine::EngineHost& engine_;
};

}  // namespace Velnor::Requests
