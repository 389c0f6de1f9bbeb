// Scan tasks: the requests that start, pause, resume and stop them and read their progress,
// the registry they are kept in, and the reports of the scan worker (task begin, file begin
// and end, progress, pending quarantine records, task end).
//
// Threads: any member from any thread; the worker is set once before requests are served.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "velnor/requests/request_call.h"
#include "velnor/requests/settings_component.h"
#include "velnor/database/service_database.h"
#include "velnor/scans/scan_tasks.h"
#include "velnor/seams/event_sink.h"
#include "velnor/seams/protection_operations.h"
#include "velnor/seams/scan_worker.h"

namespace Velnor::Requests {

class ScanTaskComponent final : public Velnor::Seams::ScanReports {
  public:
    ScanTaskComponent(Velnor::Database::ServiceDatabase& database, Velnor::Seams::EventSink& events,
                      Velnor::Seams::ProtectionOperations& protection, SettingsComponent& settings,
                      HostLog log);

    ScanTaskRegistry& Tasks() noexcept { return tasks_; }
    // Where new tasks go (null: they stay registered but unprocessed).
    void SetScanWorker(Velnor::Seams::ScanWorker* worker) noexcept { worker_.store(worker); }
    // Who started the task (0: the service, root, or not known).
    uid_t OwnerOf(uint64_t taskId) const;
    // True when uid, not root, started the task.
    bool OwnsTask(uid_t uid, int64_t taskId) const;
    // True when the peer started the running task the request names.
    bool IsTaskOwner(const Kestrin::PeerCredentials& peer, const ServiceRequest& request) const;

    // ---- ScanReports -------------------------------------------------------------------
    void TaskBegin(const ServiceScanTaskBeginArgument& argument) override;
    void FileBegin(const ServiceFileBeginEventArgument& argument) override;
    void FileEnd(const ServiceFileEndEventArgument& argument) override;
    void TaskEnd(const Velnor::Seams::ScanTask& task,
                 const ServiceScanTaskEndArgument& counters) override;
    void AddPendingQuarantine(uint64_t taskId, const Quarantine& record) override;
    void UpdateProgress(uint64_t taskId, const std::u16string& currentFile,
                        const std::array<int64_t, 4>& values) override;
    bool IsTaskPaused(uint64_t taskId) const override;
    bool IsStopRequested(uint64_t taskId) const override;
    bool TakeRunningTask(uint64_t taskId) override;
    bool WaitWhilePaused(uint64_t taskId, const Velnor::Seams::PauseHook& hook = {}) override;
    void ReleaseWaits() override;

    // ---- Requests ----------------------------------------------------------------------
    SerializedObject ScanFiles(const RequestCall&, const ServiceScanFilesRequest&);
    SerializedObject ScanRemovableDrives(const RequestCall&, const ServiceScanFilesRequest&);
    SerializedObject QuickScan(const RequestCall&);
    SerializedObject FullScan(const RequestCall&);
    SerializedObject PauseResumeScanTask(const RequestCall&, const ServiceManageScanTaskRequest&);
    SerializedObject StopScanTask(const RequestCall&, const ServiceManageScanTaskRequest&);
    SerializedObject SetScanTaskFlag(const RequestCall&, const ServiceManageScanTaskRequest&);
    SerializedObject GetLastScanValues(const RequestCall&, const ServiceGetLastScanValuesRequest&);
    // Marks the task's scan log completed: the privileged any, others only their own.
    SerializedObject CompleteScanTask(const RequestCall&, const ServiceCompleteScanTask&);

    // ---- Scheduled scans ---------------------------------------------------------------
    // Starts a scan for a scheduler tick taken at `fileTime` (or a drive's arrival) with
    // the rights of `owner` (0: root, the service's own) and its group, counted against
    // that user's caps, under the scheduled task's name (its scan log carries it); false
    // when it is refused (a second full or quick scan of the owner, the caps, no
    // signatures).
    bool StartScheduled(int32_t type, std::vector<std::u16string> paths, uint64_t fileTime,
                        uid_t owner = 0, gid_t ownerGid = 0, std::u16string name = {});

  private:
    // Registers the task and, once the client has the reply, hands it to the worker; the
    // reply carries its identifier, also when a second full or quick scan is refused, and
    // when no signatures are loaded (the task then ends at once, after the reply: event 2
    // with nothing scanned).
    SerializedObject StartScan(const RequestCall& call, int32_t type,
                               std::vector<std::u16string> paths, std::u16string name);
    // Registers the task unless it is refused; a refusal by the caps is told to `refusals`
    // as `what` ("Scan request") of the owner.
    ScanAdmission Admit(const Velnor::Seams::ScanTask& task, std::string_view what,
                        const HostLog& refusals);
    // Hands a registered task to the worker.
    void Submit(const Velnor::Seams::ScanTask& task);
    // True while signatures are loaded; otherwise logs that task `id` is refused.
    bool SignaturesLoaded(int32_t type, uint64_t id) const;
    // Progress record removed, pending quarantine stored, event 2 (to the clients that may
    // see the owner's tasks), caches saved.
    void OnScanTaskEnd(uid_t owner, const ServiceScanTaskEndArgument& argument);
    void SavePendingQuarantine(uint64_t taskId);

    Velnor::Database::ServiceDatabase& database_;
    Velnor::Seams::EventSink& events_;
    Velnor::Seams::ProtectionOperations& protection_;
    SettingsComponent& settings_;
    HostLog log_;
    ScanTaskIdSource taskIds_;
    ScanTaskRegistry tasks_;
    const ScanTaskCaps caps_;
    std::atomic<Velnor::Seams::ScanWorker*> worker_{nullptr};
    std::mutex pendingQuarantineLock_;
    std::vector<std::pair<uint64_t, Quarantine>> pendingQuarantine_;
};

}  // namespace Velnor::Requests
