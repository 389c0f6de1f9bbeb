// The request dispatcher: turns each request that arrives on the request pipe into the
// service's operations (scan tasks, protection switches, records, settings and status) and
// answers it with one reply, the empty one where a kind has no response; long lists go out
// as page events from the list publishers.
//
// Who may ask: the privileged kinds (IsPrivilegedRequestKind) are honoured only for root
// and members of the admin group (setting "adminGroup", default "velnor"); kinds that act on
// a running scan task also for the user who started it. Anyone else gets the empty reply and
// the refusal is logged. A malformed message, and a request whose handling throws, get the
// empty reply; the failure is logged and the service goes on.
//
// What the threat-protection and update parts of the service do for a request (restore and
// pack quarantine archives, list drives, check signatures and mail senders, run the scans)
// is reached through ProtectionOperations and the scan worker; the service starts with
// stand-ins that do what can be done without them and log the rest.
//
// Threads: Dispatch runs on the pipe connection threads, any number at once. The dispatcher
// owns four publisher threads and up to three timer threads; its destructor stops and joins
// them all.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/envelopes.h"
#include "ipc/pipe.h"
#include "kestrin/concurrency/task_queue.h"
#include "kestrin/concurrency/wait_handle.h"
#include "velnor/database/service_database.h"
#include "velnor/host/scan_tasks.h"

class ServiceContext;

// What requests need of threat protection (scanning, quarantine archives, drives, caches)
// and of the engine's signature and web checks. Any thread.
class ProtectionOperations {
  public:
    virtual ~ProtectionOperations() = default;
    // Restores each quarantined item to where it came from (archive and row removed).
    virtual void RestoreQuarantineItems(const std::vector<std::u16string>& ids, bool flag,
                                        bool secondVariant) = 0;
    // Extracts the item into the folder, then removes its archive and row; false when it
    // could not be restored (then nothing is removed).
    virtual bool RestoreQuarantineItem(const std::u16string& id, const std::u16string& folder) = 0;
    // Deletes the item's archive file and its row.
    virtual void DeleteQuarantineItem(const std::u16string& id) = 0;
    // Packs the file into its archive (when quarantine is on) and queues it for removal.
    virtual void QuarantineFile(uint64_t taskId, const Quarantine& record, int32_t killValue,
                                bool killFlag) = 0;
    virtual void RemoveFromScanCache(const std::u16string& path) = 0;
    // The drives; filter 2 with allDrives false: the removable ones.
    virtual std::vector<LogicalDriveInfo> EnumerateDrives(int32_t driveType, bool allDrives) = 0;
    // True when the task has no pending cloud checks (it may end at once).
    virtual bool GetCloudCheckFlag(uint64_t taskId) = 0;
    // Writes the verdict caches to their files.
    virtual void SaveVerdictCaches() = 0;
    virtual ServiceDigitalSignatureResponse GetDigitalSignature(const std::u16string& path) = 0;
    // The mail verdict of a sender address (ANSI text).
    virtual int32_t GetDomainVerdict(const std::string& address) = 0;
    // Submits an analysis (upload with the file for types 1 and 3, request only for 2 and 4).
    virtual void SubmitAnalysis(const ServiceSendToAnalysisRequest& analysis) = 0;
};

// The service's stand-in until the threat-protection part is linked: deletes quarantine
// archives and rows itself; what needs archives, drivers or the cloud is logged as not
// available and reported as not done.
std::unique_ptr<ProtectionOperations> MakeBasicProtectionOperations(ServiceContext& context);

// The scan task queue's worker (Kestrin::Concurrency::Worker over ScanTask).
using ScanWorker = Kestrin::Concurrency::Worker<ScanTask>;

class RequestDispatcher {
  public:
    using Broadcaster = std::function<void(const SerializedObject&)>;
    using Logger = std::function<void(std::string_view)>;

    struct Options {
        // Where events go; the context's pipe server when empty.
        Broadcaster broadcast;
        Logger log;                                        // the service event log when empty
        std::unique_ptr<ProtectionOperations> protection;  // the stand-in when empty
        // The scan task queue; tasks stay registered but unprocessed when null.
        ScanWorker* scanWorker = nullptr;
        // The admin group; the setting "adminGroup" (default "velnor") when empty.
        std::string adminGroup;
    };

    RequestDispatcher(ServiceContext& context, Options options);
    // Stops the publisher and timer threads and waits for them.
    ~RequestDispatcher();
    RequestDispatcher(const RequestDispatcher&) = delete;
    RequestDispatcher& operator=(const RequestDispatcher&) = delete;

    // The reply to one request message from `peer`; never throws.
    SerializedObject Dispatch(const Kestrin::PeerCredentials& peer,
                              const SerializedObject& message);

    // ---- Scan tasks (called by the scan workers) ------------------------------------
    ScanTaskRegistry& Tasks() noexcept { return tasks_; }
    // The queue new tasks go to; set once before requests are served (null: none).
    void SetScanWorker(ScanWorker* worker) noexcept { scanWorker_.store(worker); }
    void BroadcastScanTaskBegin(const ServiceScanTaskBeginArgument& argument);
    void BroadcastFileBegin(const ServiceFileBeginEventArgument& argument);
    void BroadcastFileEnd(const ServiceFileEndEventArgument& argument);
    // Writes the task's ScanLogs row as finished, then OnScanTaskEnd.
    void EndScanTask(const ScanTask& task, const ServiceScanTaskEndArgument& counters);
    // Progress record removed, pending quarantine stored, event 2, caches saved.
    void OnScanTaskEnd(const ServiceScanTaskEndArgument& argument);
    // Called by threat actions while a task runs; stored when the task ends.
    void AddPendingQuarantine(uint64_t taskId, const Quarantine& record);

    // ---- Protection switches ----------------------------------------------------------
    // Sets the three switches; the security center is told on a thread of the dispatcher.
    void SetProtection(bool on);
    void EnableProtection();
    void DisableProtection();
    void SetWebProtection(bool on);
    void SwitchNotifications(bool disabled);

    // ---- Lists ----------------------------------------------------------------------
    void PublishWhiteList();
    void PublishAnalysisList();
    void PublishScanLogDetails();
    void BroadcastUpdateFailed();
    void BroadcastNoUpdate();

    // ---- Update control (read by the update threads) -----------------------------------
    Kestrin::Concurrency::ManualResetEvent applyUpdateEvent;
    Kestrin::Concurrency::ManualResetEvent checkUpdateEvent;
    std::atomic<bool> stopUpdateDownload{false};
    std::atomic<bool> updateRunning{false};
    std::atomic<bool> updateAvailable{false};
    std::atomic<int32_t> updateProgress{0};

    // ---- Scheduled tasks and shred jobs ------------------------------------------------
    // Reads the stored scheduled tasks and their custom paths (start-up).
    void LoadTimerDuties();
    std::vector<ServiceSetTimerSettingsRequest> TimerDuties() const;
    // The paths of the scheduled custom scan with that task GUID, in stored order.
    std::vector<std::u16string> GetCustomScanPaths(const std::u16string& taskGuid) const;

    // Whether the peer may make requests of this kind (for a task kind: of that task).
    bool MayRequest(const Kestrin::PeerCredentials& peer, const ServiceRequest& request) const;

  private:
    class Publisher;
    class Timer;
    struct Handlers;
    friend struct Handlers;

    void Broadcast(const SerializedObject& event) const;
    void Log(std::string_view line) const;
    SerializedObject Handle(const Kestrin::PeerCredentials& peer, const ServiceRequest& request);
    bool IsAdministrator(const Kestrin::PeerCredentials& peer) const;

    uint64_t StartScan(const Kestrin::PeerCredentials& peer, int32_t type,
                       std::vector<std::u16string> paths, std::u16string name);
    void StopScanTask(uint64_t id);
    void TimedDisable(int32_t minutes, int32_t which);

    void ReloadWhiteList();
    void LoadRemovableDiskWhiteList();
    std::vector<RemovableDiskWhiteListData> RemovableDisks() const;
    void RefreshQuarantineList();
    void StopQuarantineList();
    void SavePendingQuarantine(uint64_t taskId);
    void QuarantineWhiteListedFile(const WhiteListData& exclusion);
    void SendToAnalysis(const ServiceSendToAnalysisRequest& analysis);
    void AddTimerDuty(ServiceSetTimerSettingsRequest task);
    void UpdateTimerDuty(const ServiceSetTimerSettingsRequest& task);
    void DeleteTimerDuty(int32_t id);
    std::u16string QuarantineArchivePath(const std::u16string& id) const;

    ServiceContext& context_;
    Options options_;
    std::string adminGroup_;
    ScanTaskIdSource taskIds_;
    ScanTaskRegistry tasks_;
    std::atomic<ScanWorker*> scanWorker_{nullptr};
    // Guards the option members of the context that are not atomics (the request handlers
    // are their only writers).
    mutable std::mutex optionsLock_;

    mutable std::mutex pendingQuarantineLock_;
    std::vector<std::pair<uint64_t, Quarantine>> pendingQuarantine_;
    mutable std::mutex removableDisksLock_;
    std::vector<RemovableDiskWhiteListData> removableDisks_;
    mutable std::mutex timerDutiesLock_;
    std::vector<ServiceSetTimerSettingsRequest> timerDuties_;
    std::vector<TimerDutyCustomScanRow> customScanPaths_;
    mutable std::mutex shredLock_;
    std::vector<ServiceSetShredderMethodsRequest> shredQueue_;
    int32_t shredMethod_ = 0;
    ShredderDiskEntry wipeJob_;
    Kestrin::Concurrency::ManualResetEvent shredEvent_;
    Kestrin::Concurrency::ManualResetEvent wipeEvent_;

    std::atomic<int64_t> scanLogDetailsTaskId_{0};
    std::unique_ptr<Publisher> quarantinePublisher_, scanLogPublisher_, scanLogDetailsPublisher_,
        webThreatPublisher_;
    std::unique_ptr<Timer> realTimeTimer_, webTimer_, mailTimer_;
    // Security-center reports, in order, off the request threads: a busy centre is retried
    // for seconds, which no client should wait for.
    std::unique_ptr<Kestrin::Concurrency::SerialTaskQueue<int>> statusReports_;
};

// Makes the service's dispatcher (with the stand-ins) and installs it as the context's
// request handler; the dispatcher then lives as long as the process. Call once, before the
// pipe server starts.
RequestDispatcher& AttachRequestDispatcher(ServiceContext& context);
