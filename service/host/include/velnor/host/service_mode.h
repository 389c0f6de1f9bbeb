// The program's service mode (velnor/install/command_line.h runs it when no argument is
// given): the checks a run needs before it serves anyone, then the service framework
// (velnor/host/service_base.h) with the assembly's start-up on its worker thread.
#pragma once

#include <functional>
#include <ostream>

namespace Velnor::Host {

class ServiceAssembly;

// Makes the service's parts for service mode and gives them to the caller, which owns them
// and never destroys them (the service's threads run until the process ends). Called at
// most once, on the start-up worker's thread, after the service manager's signals are
// taken; the other modes make none.
using ServiceAssemblyFactory = std::function<ServiceAssembly&()>;

// Runs the service until its manager ends it: 0 once it ran; 1 when it must not run
// (another instance, folders another user may change: the reason logged and shown on
// `out`) or no manager started it.
int RunServiceMode(std::ostream& out, const ServiceAssemblyFactory& assemble);

}  // namespace Velnor::Host
