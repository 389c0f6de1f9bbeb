// Velnor.Windows.Service: the protection service program (see velnor/host/command_line.h).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "kestrin/module_path.h"
#include "umbrane/scanning.h"
#include "velnor/host/command_line.h"
#include "velnor/host/install.h"
#include "velnor/host/service_context.h"
#include "velnor/host/stand_ins.h"
#include "velnor/host/supervised_daemons.h"
#include "velnor/protection/removable_drives.h"
#include "velnor/protection/scan_scheduler.h"
#include "velnor/protection/scan_task_worker.h"
#include "service_updates.h"

namespace {

// Scans through the engine the context holds at the time: a reload swaps it between two
// files, never under one.
std::shared_ptr<Umbrane::IUmbrane> CurrentEngine() {
    std::shared_ptr<EngineObject> engine = ServiceContext::Instance().Engine().Acquire();
    if (!engine || engine->Interface() == nullptr) return nullptr;
    return std::shared_ptr<Umbrane::IUmbrane>(engine,
                                              static_cast<Umbrane::IUmbrane*>(engine->Interface()));
}

}  // namespace

int main(int argc, char** argv) {
    // The driver daemons beside this program, each under a supervisor; the service starts
    // them at start-up and they are stopped when it ends.
    static SupervisedDaemons daemons(ServiceProgramPath());

    // The parts that join the service through its seams: threat protection's scan worker,
    // drive inventory and removable-drive control, the driver daemons' supervisors and the
    // update client.
    HostServices services;
    services.protection = [](const ServiceSite& site) {
        return Velnor::Protection::WithDriveInventory(MakeBasicProtectionOperations(site));
    };
    services.removableDrives = [](const ServiceSite& site, RemovableDriveHost& host) {
        return Velnor::Protection::MakeRemovableDriveControl(site, host);
    };
    services.scanWorker = [](const ServiceSite& site, ScanReports& reports) {
        Velnor::Protection::ScanWorkerOptions options;
        options.engine = CurrentEngine;
        std::u16string program = GetCurrentModulePath();
        options.productFolders = {program.substr(0, program.find_last_of(u'/'))};
        return Velnor::Protection::MakeScanTaskWorker(site, reports, std::move(options));
    };
    services.scheduler = [](ScheduleHost& host) {
        // Tests of the program move the scheduler's clock through a file that root owns.
        const char* clockFile = std::getenv("VELNOR_SCHEDULER_CLOCK_FILE");
        return Velnor::Protection::MakeScanScheduler(
            host, clockFile != nullptr && *clockFile != '\0'
                      ? Velnor::Protection::MakeFileSchedulerClock(clockFile)
                      : Velnor::Protection::MakeSystemSchedulerClock());
    };
    services.driverDaemon = [](DriverDaemon daemon) { return daemons.Client(daemon); };
    services.updates = [](const ServiceSite& site) {
        return MakeServiceUpdates(site,
                                  []() -> ServiceContext& { return ServiceContext::Instance(); });
    };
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
