// Velnor.Windows.Service: the protection service program (see velnor/host/command_line.h).
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "velnor/host/command_line.h"
#include "velnor/host/service_context.h"
#include "velnor/host/stand_ins.h"
#include "velnor/protection/threat_protection.h"

int main(int argc, char** argv) {
    // The parts that join the service through its seams: threat protection (quarantine and
    // threat actions; the rest of its operations still the host's stand-ins), and the host's
    // stand-ins until the driver-daemon and update libraries provide theirs. The scan worker
    // takes the same ThreatProtection for its detections.
    HostServices services;
    auto threats = std::make_shared<std::unique_ptr<Velnor::Protection::ThreatProtection>>();
    services.protection = [threats](const ServiceSite& site) {
        *threats = std::make_unique<Velnor::Protection::ThreatProtection>(site);
        return Velnor::Protection::MakeProtectionOperations(**threats, site.database,
                                                            MakeBasicProtectionOperations(site));
    };
    services.scanWorker = MakeUnavailableScanWorker;
    services.driverDaemon = MakeDriverDaemonStandIn;
    services.updates = MakeUpdateStandIn;
    ServiceContext::SetInstanceServices(std::move(services));

    std::vector<std::string> args(argv, argv + argc);
    int status = RunServiceProgram(args, std::cin, std::cout);
    std::cout.flush();
    std::fflush(nullptr);
    // The service's threads run until the process ends; leave without tearing down the
    // objects they use.
    _exit(status);
}
