// Velnor.Windows.Service: the protection service program (see velnor/install/command_line.h).
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "velnor/volumes/mount_table_watch.h"
#include "umbrane/file_type.h"
#include "velnor/host/service_assembly.h"
#include "velnor/host/service_mode.h"
#include "velnor/host/supervised_daemons.h"
#include "velnor/install/command_line.h"
#include "velnor/install/event_log.h"
#include "velnor/install/install.h"
#include "velnor/removable/removable_drives.h"
#include "velnor/scans/scan_scheduler.h"
#include "service_protection.h"
#include "service_updates.h"
#ifdef VELNOR_TEST_HOOKS
#include "scheduler_test_clock.h"
#endif

using Velnor::Seams::DriverDaemon;
using Velnor::Seams::ProtectionHost;
using Velnor::Seams::RemovableDriveControl;
using Velnor::Seams::RemovableDriveHost;
using Velnor::Seams::ScheduleHost;
using Velnor::Seams::Scheduler;
using Velnor::Seams::ServiceSite;

namespace {

// The scheduler on the system clock. Tests of the program move its clock through a file
// that root owns; only builds that carry the tests read the variable.
std::unique_ptr<Scheduler> MakeScheduler(ScheduleHost& host) {
#ifdef VELNOR_TEST_HOOKS
    const char* clockFile = std::getenv("VELNOR_SCHEDULER_CLOCK_FILE");
    if (clockFile != nullptr && *clockFile != '\0') {
        return Velnor::Scans::MakeScanScheduler(host,
                                                Velnor::Host::MakeFileSchedulerClock(clockFile));
    }
#endif
    return Velnor::Scans::MakeScanScheduler(host, Velnor::Scans::MakeSystemSchedulerClock());
}

// The removable-drive control, over the program's watch of its mount table.
std::unique_ptr<RemovableDriveControl> MakeRemovableDrives(
    const ServiceSite& site, RemovableDriveHost& host,
    std::shared_ptr<const Velnor::Volumes::MountTableWatch> mountTable) {
    Velnor::Removable::RemovableControlOptions options;
    options.mountTable = std::move(mountTable);
    return Velnor::Removable::MakeRemovableDriveControl(site, host, std::move(options));
}

// How long the service's parts have to stop once its daemons have: the runner kills the
// program ten seconds after its stop signal, and systemd's stop waits longer.
constexpr auto kPartsStopLimit = std::chrono::seconds(8);

// Destroys the assembly: each part stops its threads and finishes what it holds (the block
// log writes the rows that wait, or logs how many could not be stored). A part that has not
// stopped within the limit does not hold the service's end: that is logged, and the process
// ends without it.
void StopInOrder(std::unique_ptr<Velnor::Host::ServiceAssembly> assembly) {
    if (!assembly) return;
    auto stopped = std::make_shared<std::promise<void>>();
    std::future<void> done = stopped->get_future();
    std::thread([assembly = std::move(assembly), stopped]() mutable {
        assembly.reset();
        stopped->set_value();
    }).detach();
    if (done.wait_for(kPartsStopLimit) != std::future_status::ready) {
        Velnor::Install::WriteServiceEventLog("VelnorService's parts did not stop within " +
                                              std::to_string(kPartsStopLimit.count()) +
                                              " s: the service ends without waiting for the rest");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The allocator's thresholds stay where they are set. By default each large block freed
    // raises them (up to 32 MB for blocks taken from the system, twice that for what an
    // arena keeps unused), and after one such block at start-up every thread's arena keeps
    // whatever it once held: the archive library's threads left some 40 MB for good after
    // one quarantined file. Blocks up to the engine's whole-file reads (4 MB) stay in the
    // arenas, larger ones go back to the system, and an arena gives back what it keeps
    // unused beyond 8 MB.
    mallopt(M_MMAP_THRESHOLD, (4 << 20) + (64 << 10));
    mallopt(M_TRIM_THRESHOLD, 8 << 20);

    // The driver daemons beside this program, each under a supervisor; the service starts
    // them at start-up and they are stopped when it ends.
    static Velnor::Host::SupervisedDaemons daemons(Velnor::Install::ServiceProgramPath());

    // The service's parts, made in service mode alone: the parts that join the host, which
    // makes them in this order: threat protection (with real-time and web protection and,
    // once the scan reports exist, the scan worker), the daemons' clients, the update
    // client, then the scheduler and the removable-drive control over the host's parts.
    // They stop in the reverse order when the service ends. What they share (the watch of
    // the process's mount table, the file types) is made here once and lent to each.
    std::unique_ptr<Velnor::Host::ServiceAssembly> assembly;
    const Velnor::Host::ServiceAssemblyFactory assemble =
        [&assembly]() -> Velnor::Host::ServiceAssembly& {
        const Velnor::Host::ServiceShares shares{
            std::make_shared<const Velnor::Volumes::MountTableWatch>(),
            std::make_shared<const Umbrane::FileTypeTable>(Umbrane::FileTypeTable::Build())};
        Velnor::Host::HostServices services;
        services.protection = [shares](const ServiceSite& site, ProtectionHost& host) {
            return Velnor::Host::MakeServiceProtection(site, host, shares);
        };
        services.driverDaemon = [](DriverDaemon daemon) { return daemons.Client(daemon); };
        services.updates = Velnor::Host::MakeServiceUpdates;
        services.scheduler = MakeScheduler;
        services.removableDrives = [mountTable = shares.mountTable](const ServiceSite& site,
                                                                    RemovableDriveHost& host) {
            return MakeRemovableDrives(site, host, mountTable);
        };
        assembly = std::make_unique<Velnor::Host::ServiceAssembly>(std::move(services));
        return *assembly;
    };

    std::vector<std::string> args(argv, argv + argc);
    int status = Velnor::Install::RunServiceProgram(
        args, std::cin, std::cout,
        [&assemble](std::ostream& out) { return Velnor::Host::RunServiceMode(out, assemble); });
    // The protections let go of their daemons first, which they would otherwise seek again
    // while the rest stops; then the daemons, the guard first, then the others (a daemon
    // the service did not start is left alone).
    if (assembly) assembly->StopDaemonConnections();
    daemons.StopAll();
    StopInOrder(std::move(assembly));
    std::cout.flush();
    std::fflush(nullptr);
    // What is left (the engine's library, a part that did not stop in time) is not torn
    // down under a thread that may still use it.
    _exit(status);
}
