// The service's parts by request area, made and wired together once: the protection
// switches, the settings and status, the scan logs and list publishers, the records, the
// scan tasks, the scheduled tasks, the shredder entries and the update requests. What lies
// beyond the host (threat protection, the update client, the event sink) comes in by its
// seam.
//
// Threads: the parts are safe from any thread; see each.
#pragma once

#include <functional>
#include <string>

#include "components/list_publishers.h"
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
        HostLog log;
        // Runs on the switches' queue after each change of the protection switches.
        std::function<void()> statusChanged;
        SettingsComponent::Status status;
    };

    explicit HostComponents(const Wiring& wiring);
    // The timers and reports end first: their ends reach the other parts.
    ~HostComponents() { switches.Stop(); }
    HostComponents(const HostComponents&) = delete;
    HostComponents& operator=(const HostComponents&) = delete;

    // Reads the stored scheduled tasks and removable-disk whitelist; a failure is logged.
    void LoadStoredLists();

    HostLog log;
    ProtectionSwitches switches;
    SettingsComponent settings;
    ListPublishers lists;
    RecordsComponent records;
    ScanTaskComponent scans;
    ScheduledTasks schedules;
    Shredder shredder;
    UpdateComponent updates;
};
