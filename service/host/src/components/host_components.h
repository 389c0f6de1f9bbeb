// The service's parts by request area, made and wired together once: the protection
// switches, the settings, the protection status and system information, the scan logs and
// list publishers, the records, the scan tasks, the scheduled tasks, the shredder entries
// and the update requests. What lies beyond the host (threat protection, the update client,
// the driver daemons, the event sink) comes in by its seam.
//
// Threads: the parts are safe from any thread; see each.
#pragma once

#include <functional>
#include <string>

#include "components/list_publishers.h"
#include "components/protection_status.h"
#include "components/protection_switches.h"
#include "components/records_component.h"
#include "components/scan_task_component.h"
#include "components/scheduled_tasks.h"
#include "components/settings_component.h"
#include "components/shredder.h"
#include "components/update_component.h"
#include "velnor/seams/service_site.h"
#include "velnor/seams/update_hooks.h"

struct HostComponents {
    struct Wiring {
        ServiceDatabase& database;
        const DataPaths& paths;
        EventSink& events;
        ProtectionOperations& protection;
        UpdateHooks& updates;
        EngineHost& engine;
        const DriverDaemonClients& daemons;
        HostLog log;
        ProtectionStatus::Reporting reporting;
    };

    explicit HostComponents(const Wiring& wiring);
    // The timers and reports end first: their ends reach the other parts.
    ~HostComponents() {
        announcer.SetTruth({});
        status.Stop();
        switches.Stop();
    }
    HostComponents(const HostComponents&) = delete;
    HostComponents& operator=(const HostComponents&) = delete;

    // Reads the stored scheduled tasks and removable-disk whitelist; a failure is logged.
    void LoadStoredLists();

    HostLog log;
    ProtectionAnnouncer announcer;
    ProtectionSwitches switches;
    SettingsComponent settings;
    ProtectionStatus status;
    ListPublishers lists;
    RecordsComponent records;
    ScanTaskComponent scans;
    ScheduledTasks schedules;
    Shredder shredder;
    UpdateComponent updates;
};
