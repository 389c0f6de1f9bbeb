// The service's protection side, made over the host's site in one order: threat protection
// (the quarantine store and the threat actions), real-time file protection over those
// threat actions, web protection (which also judges mail senders), the drive inventory and
// the analysis submissions, with the user's exclusions in memory that every scan asks. The
// on-demand scan worker comes last, once the host's scan reports exist, over the same threat
// actions, verdict caches and exclusions.
//
// Threads: as ProtectionOperations.
#pragma once

#include <memory>

#include "velnor/seams/protection_operations.h"
#include "velnor/seams/service_site.h"

// The protection operations of the service; host outlives them.
std::unique_ptr<Velnor::ProtectionOperations> MakeServiceProtection(const Velnor::ServiceSite& site,
                                                                    Velnor::ProtectionHost& host);
