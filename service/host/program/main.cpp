// Velnor.Windows.Service: the protection service program (see velnor/host/command_line.h).
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "velnor/host/command_line.h"
#include "velnor/host/install.h"
#include "velnor/host/service_context.h"
#include "velnor/host/stand_ins.h"
#include "velnor/host/supervised_daemons.h"

int main(int argc, char** argv) {
    // The driver daemons beside this program, each under a supervisor; the service starts
    // them at start-up and they are stopped when it ends.
    static SupervisedDaemons daemons(ServiceProgramPath());

    // The parts that join the service through its seams: the host's stand-ins until the
    // threat-protection and update libraries provide theirs.
    HostServices services;
    services.protection = MakeBasicProtectionOperations;
    services.scanWorker = MakeUnavailableScanWorker;
    services.driverDaemon = [](DriverDaemon daemon) { return daemons.Client(daemon); };
    services.updates = MakeUpdateStandIn;
    ServiceContext::SetInstanceServices(std::move(services));

    std::vector<std::string> args(argv, argv + argc);
    int status = RunServiceProgram(args, std::cin, std::cout);
    // The guard first, then the others; a daemon the service did not start is left alone.
    daemons.StopAll();
    std::cout.flush();
    std::fflush(nullptr);
    // The service's threads run until the process ends; leave without tearing down the
    // objects they use.
    _exit(status);
}
