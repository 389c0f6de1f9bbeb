// The machine facts and seams of a ServiceAssembly made for a test: no engine, no firmware
// tables, a fixed machine id, the text itself as its digest, no waiting, threat protection
// and daemons as recording doubles (the daemons not running) and an idle update client.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/host_doubles.h"
#include "velnor/host/service_assembly.h"

namespace host_test {

inline Velnor::Host::HostServices QuietHostServices() {
    Velnor::Host::HostServices services;
    services.engineProvider = [] { return std::unique_ptr<Velnor::Engine::EngineProvider>(); };
    services.smbiosTable = [] { return std::vector<uint8_t>{}; };
    services.machineSid = [] { return std::u16string(u"machine-1"); };
    services.sha256 = [](std::u16string_view text) { return std::u16string(text); };
    services.sleep = [](std::chrono::milliseconds) {};
    services.protection = [](const Velnor::Seams::ServiceSite&, Velnor::Seams::ProtectionHost&) {
        return std::make_unique<FakeProtection>();
    };
    services.driverDaemon = [](Velnor::Seams::DriverDaemon) {
        return std::make_unique<SwitchedDaemon>(std::make_shared<std::atomic<bool>>(false));
    };
    services.updates = [](const Velnor::Seams::ServiceSite&, Velnor::Host::UpdateSite&) {
        return std::make_unique<IdleUpdates>();
    };
    return services;
}

}  // namespace host_test
