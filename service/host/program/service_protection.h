// The service's protection side, made over the host's site in one order, each part given
// what was made before it: the file judge with its caches (over the user's exclusions in
// memory that every scan asks), threat protection (the quarantine store, the threat actions
// and the real-time detection road) over that judge, real-time file protection over both,
// the client of the process guard's reports, web protection (which also judges mail
// senders), the drive inventory and the analysis submissions. The on-demand scan worker
// comes last, once the host's scan reports exist, over the same judge and threat actions.
// What the whole program shares (the watch of its mount table, the file types) is the
// program's, lent to the judge as to the removable-drive control.
//
// Threads: as ProtectionOperations.
#pragma once

#include <memory>

#include "velnor/seams/protection_operations.h"
#include "velnor/seams/service_site.h"

namespace Velnor::Volumes {
class MountTableWatch;
}
namespace Umbrane {
class FileTypeTable;
}

namespace Velnor::Host {

// What the program makes once and lends to every part that uses it: one watch of the
// process's mount table (one thread wakes at each change, and every part hears of the same
// changes) and one file-type table. Neither may be null.
struct ServiceShares {
    std::shared_ptr<const Velnor::Volumes::MountTableWatch> mountTable;
    std::shared_ptr<const Umbrane::FileTypeTable> fileTypes;
};

// The protection operations of the service; host outlives them.
std::unique_ptr<Velnor::Seams::ProtectionOperations> MakeServiceProtection(
    const Velnor::Seams::ServiceSite& site, Velnor::Seams::ProtectionHost& host,
    const ServiceShares& shares);

}  // namespace Velnor::Host
