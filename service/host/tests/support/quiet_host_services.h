// The machine facts of a ServiceContext made for a test: no engine, no firmware tables, a
// fixed machine id, the text itself as its digest, and no waiting.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "velnor/host/service_context.h"

namespace host_test {

inline HostServices QuietHostServices() {
    HostServices services;
    services.engineProvider = [] { return std::unique_ptr<EngineProvider>(); };
    services.smbiosTable = [] { return std::vector<uint8_t>{}; };
    services.machineSid = [] { return std::u16string(u"machine-1"); };
    services.sha256 = [](std::u16string_view text) { return std::u16string(text); };
    services.sleep = [](std::chrono::milliseconds) {};
    return services;
}

}  // namespace host_test
