// The scheduled tasks (timer duties) and the paths of the scheduled custom scans, read at
// start-up and changed by requests 34 and 38, with who stored each task: its scans run with
// that user's rights (root's and the service's own with root's), and a user who is neither
// root nor an administrator lists only the tasks it stored (a task stored before creators
// were kept is the administrators' alone). What a client is told is stored: a new or
// changed task is written, its row, its paths and its creator in one transaction, before
// the list changes; what is listed is what runs.
//
// Threads: any member from any thread; changes are serialised.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <vector>

#include "velnor/requests/request_call.h"
#include "velnor/requests/scan_task_component.h"
#include "velnor/database/service_database.h"
#include "velnor/seams/event_sink.h"

namespace Velnor::Requests {

class ScheduledTasks {
  public:
    // Whose rights a task's scans take: the user and group of the request that stored it.
    struct Creator {
        uid_t uid = 0;
        gid_t gid = 0;
    };
    // Whose rights the scans of a task stored before its creator was kept take: nobody's.
    // It could have been any administrator; it must not become root's.
    static constexpr Creator kUnknownCreator{65534, 65534};

    ScheduledTasks(Velnor::Database::ServiceDatabase& database, Velnor::Seams::EventSink& events,
                   ScanTaskComponent& scans, HostLog log);

    // Reads the stored tasks, their custom paths and creators (start-up), and stores the
    // default update task "Global Update" (an update every update period) when it is
    // missing.
    void Load();
    // The tasks, each with the paths it scans.
    std::vector<ServiceSetTimerSettingsRequest> Duties() const;
    // The creator of the listed task with that Id; nothing when there is none.
    std::optional<Creator> CreatorOf(int32_t id) const;
    // Starts a scan of the listed task with that Id with the rights of its creator, under
    // the task's name; false when the task is gone (deleted since the tick began) or the
    // scan is refused.
    bool StartScan(int32_t id, int32_t type, std::vector<std::u16string> paths,
                   uint64_t fileTime);
    // Overwrites the tick counter of the listed task with that Id (the list only).
    void StoreRepeatedCount(int32_t id, int32_t repeatedCount);
    // The paths of the scheduled custom scan with that task GUID, in stored order.
    std::vector<std::u16string> GetCustomScanPaths(const std::u16string& taskGuid) const;

    // ---- Requests ----------------------------------------------------------------------
    // A new task (Id 0) is stored with its creator; an existing one is stored changed (its
    // row, its paths, its creator), keeps its TaskId and takes the rights of the user who
    // changed it. A change of an Id that is not listed stores nothing. Throws when the
    // database refuses the write: nothing changes then.
    SerializedObject SaveScheduledScan(const RequestCall&, const ServiceSetTimerSettingsRequest&);
    SerializedObject GetScheduledScans(const RequestCall&);
    SerializedObject DeleteScheduledScan(const RequestCall&, const ServiceDoActionsWithIdRequest&);

  private:
    struct Duty {
        ServiceSetTimerSettingsRequest task;  // without its paths: customScanPaths_ has them
        Creator creator;
        bool creatorKept = true;  // false for a task stored before creators were kept
    };

    void Add(ServiceSetTimerSettingsRequest task, Creator creator);
    void Update(ServiceSetTimerSettingsRequest task, Creator creator);
    void Delete(int32_t id);
    // Every task for the privileged, else those the caller stored.
    std::vector<ServiceSetTimerSettingsRequest> DutiesFor(const RequestCall& call) const;
    // The task with its paths; under lock_.
    ServiceSetTimerSettingsRequest WithPaths(const Duty& duty) const;
    // The paths of the task with that GUID become `paths`; under lock_.
    void SetPaths(const std::u16string& taskGuid, const std::vector<std::u16string>& paths);

    Velnor::Database::ServiceDatabase& database_;
    ScanTaskComponent& scans_;
    Velnor::Seams::EventSink& events_;
    HostLog log_;
    std::mutex changes_;  // one change at a time: the database's order is the list's
    mutable std::mutex lock_;
    std::vector<Duty> duties_;
    std::vector<Velnor::Database::TimerDutyCustomScanRow> customScanPaths_;
};

}  // namespace Velnor::Requests
