// The service's protection side, made over the host's site in one order, each part given
// what was made before it: the file judge with its caches (over the user's exclusions in
// memory that every scan asks), threat protection (the quarantine store, the threat actions
// and the real-time detection road) over that judge, real-time file protection over both,
// the client of the process guard's reports, web protection (which also judges mail
// senders), the drive inventory and the analysis submissions. The on-demand scan worker
// comes last, once the host's scan reports exist, over the same judge and threat actions.
//
// Threads: as ProtectionOperations.
#pragma once

#include <memory>

#include "velnor/seams/protection_operations.h"
#include "velnor/seams/service_site.h"

// The protection operations of the service; host outlives them.
std::unique_ptr<Velnor::Seams::ProtectionOperations> MakeServiceProtection(
    const Velnor::Seams::ServiceSite& site, Velnor::Seams::ProtectionHost& host);
