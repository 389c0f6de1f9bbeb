// The update client in the service: UpdateHost over the host's site and update site
// (folders, settings, engine, database, events) and the host's update hooks over the update
// client.
//
// Settings: the service's settings snapshot, taken at the start of each run (the keys and
// their defaults in docs/service-host.md). Without "updateServers" updates are off: requests 3 and 54 and
// the full database update are logged as not available and send nothing.
//
// Threads: as UpdateHost and UpdateHooks.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "velnor/host/update_site.h"
#include "velnor/seams/service_site.h"
#include "velnor/seams/update_hooks.h"

namespace Velnor::Host {

// The first address of a list separated by ';' or ',', without blanks or a trailing '/'.
std::u16string FirstUpdateServer(const std::u16string& list);

// The update hooks of the service over the host's site (which outlives them).
std::unique_ptr<Velnor::Seams::UpdateHooks> MakeServiceUpdates(
    const Velnor::Seams::ServiceSite& site, UpdateSite& host);

}  // namespace Velnor::Host
