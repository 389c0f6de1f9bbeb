// Velnor.Windows.Service: the protection service program (see velnor/host/command_line.h).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "kestrin/module_path.h"
#include "umbrane/scanning.h"
#include "velnor/host/command_line.h"
#include "velnor/host/service_context.h"
#include "velnor/host/stand_ins.h"
#include "velnor/protection/netfilter/web_filter.h"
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
    // The parts that join the service through its seams: threat protection's scan worker,
    // the update client, and the host's stand-ins until the driver-daemon library provides
    // its own.
    HostServices services;
    services.protection = [](const ServiceSite& site) {
        // Web protection lives as long as the process; it starts its packet thread once
        // the engine is loaded and the network filter's device answers.
        static std::unique_ptr<Velnor::NetFilter::WebProtection> web;
        Velnor::NetFilter::WebProtectionHooks hooks;
        hooks.filtering = [] { return ServiceContext::Instance().WebFilteringOn(); };
        hooks.engine = CurrentEngine;
        hooks.databaseVersion = [] {
            return ServiceContext::Instance().Engine().Facts().databaseVersion;
        };
        hooks.urlDatabaseVersion = [] {
            return int64_t(ServiceContext::Instance().Engine().Facts().uasVersion);
        };
        web = std::make_unique<Velnor::NetFilter::WebProtection>(site, std::move(hooks));
        return MakeBasicProtectionOperations(site);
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
    services.driverDaemon = MakeDriverDaemonStandIn;
    services.updates = [](const ServiceSite& site) {
        return MakeServiceUpdates(site,
                                  []() -> ServiceContext& { return ServiceContext::Instance(); });
    };
    ServiceContext::SetInstanceServices(std::move(services));

    std::vector<std::string> args(argv, argv + argc);
    int status = RunServiceProgram(args, std::cin, std::cout);
    std::cout.flush();
    std::fflush(nullptr);
    // The service's threads run until the process ends; leave without tearing down the
    // objects they use.
    _exit(status);
}
