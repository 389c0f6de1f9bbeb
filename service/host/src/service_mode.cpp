#include "velnor/host/service_mode.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>

#include "kestrin/format.h"
#include "platform/service_manager.h"
#include "velnor/host/service_assembly.h"
#include "velnor/host/service_base.h"
#include "velnor/install/event_log.h"
#include "velnor/install/install.h"
#include "velnor/install/suite_folders.h"

namespace Velnor::Host {

namespace {

// The descriptors the service needs (kServiceDescriptorLimit, the unit's limit: each open
// the file filter's client holds for a verdict takes one), or all the kernel lets a process
// have (fs.nr_open) where that is less. A start outside the unit (a runner started from a
// shell) gets the hard limit of whoever started it, perhaps far less: as root with
// CAP_SYS_RESOURCE the service raises both its limits that far itself; without it (a unit
// that leaves the capability out sets the limit) the soft limit goes to the hard one. Returns
// the soft limit then in force, and says so where it is short of the need.
rlim_t RaiseDescriptorLimit(std::ostream& out) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    rlim_t needed = rlim_t(Velnor::Install::kServiceDescriptorLimit);
    if (std::ifstream kernel("/proc/sys/fs/nr_open"); kernel) {
        rlim_t most = 0;
        if (kernel >> most && most > 0) needed = std::min(needed, most);
    }
    if (limit.rlim_max < needed) {
        const rlimit raised{needed, needed};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur < needed) {
        const std::string line = "The service may open " + std::to_string(limit.rlim_cur) + " descriptors, not the " +
                                 std::to_string(needed) + " it needs: it holds fewer opens for their verdicts";
        Velnor::Install::WriteServiceEventLog(line);
        out << line << ".\n";
    }
    return limit.rlim_cur;
}

// What a run of the service needs before it serves anyone: to be the only instance, folders
// no other user can change, and all the descriptors it may have. False (the reason logged
// and shown) when it must not run. Makes no thread: the stop signals are not blocked yet.
bool PrepareServiceRun(std::ostream& out) {
    std::string failure;
    if (!Velnor::Install::LockRunFolder(failure) || !Velnor::Install::SecureSuiteFolders(failure)) {
        Velnor::Install::WriteServiceEventLog(failure + "; this instance ends");
        out << failure << "; this instance ends.\n";
        return false;
    }
    // The client caps are fitted to this limit when the pipes start.
    RaiseDescriptorLimit(out);
    return true;
}

}  // namespace

int RunServiceMode(std::ostream& out, const ServiceAssemblyFactory& assemble) {
    if (platform::service::StartedByManager() && !PrepareServiceRun(out)) return 1;
    // The assembly is made on the start-up worker's thread: the service's threads it starts
    // inherit the manager's signals blocked. The lock lets the stop below wait for an
    // assembly being made, so that no update starts after it.
    std::mutex assemblyLock;
    ServiceAssembly* assembly = nullptr;
    KestrinService service(
        [&] {
            ServiceAssembly* made = nullptr;
            {
                std::lock_guard hold(assemblyLock);
                made = assembly = &assemble();
            }
            return made->Init();
        },
        [&] {
            std::lock_guard hold(assemblyLock);
            assembly->ReloadConfiguration();
        });
    int error = 0;
    if (!CServiceBase::Run(service, error)) {
        out << Kestrin::FormatA("Service failed to run with error code: %d\n", error);
        return 1;
    }
    // No update runs past the service's stop.
    std::lock_guard hold(assemblyLock);
    if (assembly != nullptr) assembly->StopUpdates();
    return error;
}

}  // namespace Velnor::Host
