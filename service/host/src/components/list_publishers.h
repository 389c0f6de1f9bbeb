// The scan logs and the long lists. Four lists (quarantine, scan logs, the log details of
// one task, the web-threat log) are sent by runs on the component's queue: a request wakes
// a list, the run reads the table 1000 rows at a time and sends pages of 5 (3 for details)
// rows while the list's running flag holds, then one closing page. A wake during a run
// brings one further run; clearing the flag (request 104) ends a run at its next page
// without the closing one. The exclusion, analysis and all-details lists are sent at once
// on the requesting thread. Also the scan-log requests.
//
// Threads: any member from any thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "components/job_queue.h"
#include "components/request_call.h"
#include "velnor/database/service_database.h"
#include "velnor/seams/event_sink.h"

enum class PagedList { Quarantine, ScanLogs, ScanLogDetails, WebThreats };

class ListPublishers {
  public:
    ListPublishers(ServiceDatabase& database, EventSink& events, HostLog log);
    // Ends the running run at its next page and waits for the queue.
    ~ListPublishers();
    ListPublishers(const ListPublishers&) = delete;
    ListPublishers& operator=(const ListPublishers&) = delete;

    // Starts a run of the list (or one more after the current one); `by` is who asked, the
    // one user besides the privileged who may stop it.
    void Wake(PagedList list, uid_t by = 0);
    // Ends the list's current run at its next page.
    void Halt(PagedList list);
    void PublishWhiteList();
    void PublishAnalysisList();
    void PublishScanLogDetails();
    // Returns once every run queued so far has ended: for tests.
    void Drain();

    // ---- Requests ----------------------------------------------------------------------
    SerializedObject PageQuarantineList(const RequestCall&);
    SerializedObject PageScanLogs(const RequestCall&);
    SerializedObject PageScanLogDetails(const RequestCall&, const ServiceGetScanLogDetailsRequest&);
    SerializedObject PageWebThreats(const RequestCall&);
    SerializedObject PageAllScanLogDetails(const RequestCall&);
    SerializedObject PageAnalysisList(const RequestCall&);
    SerializedObject PageWhiteList(const RequestCall&);
    SerializedObject StopProcess(const RequestCall&, const ServiceStopProcessRequest&);
    SerializedObject DeleteWebThreatLogEntries(const RequestCall&, const ServiceIdListActionRequest&);
    SerializedObject DeleteAllWebThreatLogEntries(const RequestCall&);
    SerializedObject GetScanLogsWithTaskType(const RequestCall&,
                                             const ServiceGetScanLogsWithTaskTypeRequest&);
    SerializedObject GetLastScanLogWithTaskType(const RequestCall&,
                                                const ServiceGetScanLogsWithTaskTypeRequest&);
    SerializedObject GetScanLogsCount(const RequestCall&);
    SerializedObject GetAllScanLogAvailable(const RequestCall&);

  private:
    struct List {
        std::string name;
        std::function<void(const std::atomic<bool>& running)> run;
        std::atomic<bool> running{false};
        std::atomic<bool> pending{false};  // a run is queued and has not begun
        std::atomic<uid_t> wokenBy{0};     // who asked for the run last
    };

    List& Of(PagedList list) { return lists_[static_cast<size_t>(list)]; }
    void Run(PagedList list);

    ServiceDatabase& database_;
    EventSink& events_;
    HostLog log_;
    std::atomic<int64_t> scanLogDetailsTaskId_{0};
    std::array<List, 4> lists_;
    std::atomic<bool> stopping_{false};
    std::unique_ptr<JobQueue> queue_;
};
