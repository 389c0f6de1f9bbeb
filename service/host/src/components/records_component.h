// The service's records: the quarantine, the exclusions (kept in memory as well, for the
// scans), the analysis submissions and the removable-disk whitelist, with the requests that
// change them. Quarantine changes stop a quarantine list run in progress and start a fresh
// one.
//
// Threads: any member from any thread. The exclusion list has a reader/writer lock;
// start-up holds it while it loads the list and the engine, so that requests that read the
// list wait until start-up has ended.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "components/list_publishers.h"
#include "components/request_call.h"
#include "velnor/seams/event_sink.h"
#include "velnor/seams/protection_operations.h"
#include "velnor/seams/service_site.h"

class RecordsComponent {
  public:
    RecordsComponent(ServiceDatabase& database, const DataPaths& paths, EventSink& events,
                     ProtectionOperations& protection, ListPublishers& lists);

    // A copy of the exclusions in memory.
    std::vector<WhiteListData> Exclusions() const;
    // Reads the stored exclusions into memory and keeps the list locked until the returned
    // lock is released. A read failure leaves the list empty and is thrown after the lock
    // is taken (the lock then still holds).
    std::unique_lock<std::shared_mutex> LoadExclusionsHeld(std::string& failure);
    // Reads the removable-disk whitelist into memory.
    void LoadRemovableDiskWhiteList();
    // A copy of the removable-disk whitelist in memory.
    std::vector<RemovableDiskWhiteListData> RemovableDisks() const;

    // ---- Requests ----------------------------------------------------------------------
    SerializedObject RestoreQuarantineItems(const RequestCall&, const ServiceIdListActionRequest&);
    SerializedObject RestoreQuarantineItemsEx(const RequestCall&,
                                              const ServiceIdListActionRequest&);
    SerializedObject RestoreQuarantineItemToLocation(const RequestCall&,
                                                     const ServiceQuarantineRestoreLocationRequest&);
    SerializedObject DeleteQuarantineItems(const RequestCall&, const ServiceIdListActionRequest&);
    SerializedObject DeleteAllQuarantine(const RequestCall&);
    SerializedObject QuarantineFiles(const RequestCall&, const ServiceQuarantineData&);
    SerializedObject SendQuarantineItemsToAnalysis(const RequestCall&,
                                                   const ServiceIdListActionRequest&);
    SerializedObject SendToAnalysis(const RequestCall&, const ServiceSendToAnalysisRequest&);
    SerializedObject AddWhiteListEntries(const RequestCall&, const ServiceWhiteListData&);
    SerializedObject WhiteListEntryAction(const RequestCall&, const ServiceDoActionsWithIdRequest&);
    SerializedObject WhiteListPathAction(const RequestCall&, const ServiceDoActionsWithIdRequest&);
    SerializedObject GetRemovableDiskWhiteList(const RequestCall&);
    SerializedObject DeleteRemovableDiskWhiteListEntry(const RequestCall&,
                                                       const ServiceDoActionsWithIdRequest&);
    SerializedObject SetRemovableDiskWhiteList(const RequestCall&,
                                               const ServiceSetRemovableDiskWhiteListRequest&);

  private:
    // Request kinds 10 and 12: each found item back to its own folder.
    // The refreshed list goes to the client of the call.
    void RestoreInPlace(const RequestCall& call, const ServiceIdListActionRequest& arg,
                        bool secondVariant);
    std::u16string QuarantineArchivePath(const std::u16string& id) const;
    void ReloadWhiteList();
    void QuarantineWhiteListedFile(const WhiteListData& exclusion);
    // Event 7 (status 1), then the submission.
    void Submit(const ServiceSendToAnalysisRequest& analysis, const AnalysisRequester& requester);

    ServiceDatabase& database_;
    const DataPaths& paths_;
    EventSink& events_;
    ProtectionOperations& protection_;
    ListPublishers& lists_;

    mutable std::shared_mutex exclusionsLock_;
    std::mutex addExclusionsLock_;  // one addition at a time, so that each path is stored once
    std::vector<WhiteListData> exclusions_;
    mutable std::mutex removableDisksLock_;
    std::vector<RemovableDiskWhiteListData> removableDisks_;
};
