// The scheduled tasks (timer duties) and the paths of the scheduled custom scans, read at
// start-up and changed by requests 34 and 38.
//
// Threads: any member from any thread.
#pragma once

#include <mutex>
#include <vector>

#include "components/request_call.h"
#include "velnor/database/service_database.h"
#include "velnor/seams/event_sink.h"

class ScheduledTasks {
  public:
    ScheduledTasks(ServiceDatabase& database, EventSink& events);

    // Reads the stored tasks and their custom paths (start-up), and stores the default
    // update task "Global Update" (an update every update period) when it is missing.
    void Load();
    std::vector<ServiceSetTimerSettingsRequest> Duties() const;
    // Overwrites the tick counter of the listed task with that Id (the list only).
    void StoreRepeatedCount(int32_t id, int32_t repeatedCount);
    // The paths of the scheduled custom scan with that task GUID, in stored order.
    std::vector<std::u16string> GetCustomScanPaths(const std::u16string& taskGuid) const;

    // ---- Requests ----------------------------------------------------------------------
    SerializedObject SaveScheduledScan(const RequestCall&, const ServiceSetTimerSettingsRequest&);
    SerializedObject GetScheduledScans(const RequestCall&);
    SerializedObject DeleteScheduledScan(const RequestCall&, const ServiceDoActionsWithIdRequest&);

  private:
    void Add(ServiceSetTimerSettingsRequest task);
    void Update(const ServiceSetTimerSettingsRequest& task);
    void Delete(int32_t id);

    ServiceDatabase& database_;
    EventSink& events_;
    mutable std::mutex lock_;
    std::vector<ServiceSetTimerSettingsRequest> duties_;
    std::vector<TimerDutyCustomScanRow> customScanPaths_;
};
