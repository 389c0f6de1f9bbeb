// The service's parts by request area, as the request routes (src/request_routes.h)
// and the sites of the parts beyond the host reach them: the protection switches, the
// settings, the protection status and system information, the scan logs and list
// publishers, the records, the scan tasks, the scheduled tasks, the shredder entries, the
// drive and mail look-ups, and the update requests. The service assembly makes each part
// in the order of what it needs (velnor/host/service_assembly.h) and owns it; this is the
// view over them, made once they all exist.
//
// Threads: the parts are safe from any thread; see each.
#pragma once

#include <functional>
#include <string>

#include "velnor/requests/list_publishers.h"
#include "velnor/requests/protection_announcer.h"
#include "velnor/requests/protection_queries.h"
#include "velnor/requests/protection_status.h"
#include "velnor/requests/protection_switches.h"
#include "velnor/requests/records_component.h"
#include "velnor/requests/scan_task_component.h"
#include "velnor/requests/scheduled_tasks.h"
#include "velnor/requests/settings_component.h"
#include "velnor/requests/shredder.h"
#include "velnor/requests/update_component.h"
#include "velnor/seams/service_site.h"
#include "velnor/seams/update_hooks.h"

namespace Velnor::Requests {

struct HostComponents {
    // Reads the stored scheduled tasks and removable-disk whitelist; a failure is logged.
    void LoadStoredLists();

    HostLog log;
    ProtectionAnnouncer& announcer;
    ProtectionSwitches& switches;
    SettingsComponent& settings;
    ProtectionStatus& status;
    ListPublishers& lists;
    RecordsComponent& records;
    ScanTaskComponent& scans;
    ScheduledTasks& schedules;
    Shredder& shredder;
    ProtectionQueries& queries;
    UpdateInfo& updateInfo;
    UpdateComponent& updates;
};

}  // namespace Velnor::Requests
