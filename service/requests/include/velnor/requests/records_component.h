// The service's records: the quarantine, the exclusions, the analysis submissions and the
// removable-disk whitelist, with the requests that change them. Every change of the stored
// exclusions is handed on to threat protection, whose list in memory every scan asks.
// Quarantine changes stop a quarantine list run in progress and start a fresh one.
//
// Threads: any member from any thread.
#pragma once

#include <mutex>
#include <vector>

#include "velnor/engine/engine_library.h"
#include "velnor/requests/list_publishers.h"
#include "velnor/requests/request_call.h"
#include "velnor/seams/event_sink.h"
#include "velnor/seams/protection_operations.h"
#include "velnor/seams/service_site.h"

namespace Velnor::Requests {

class RecordsComponent {
  public:
    // The contents a client names are hashed with `engine`'s hash objects.
    RecordsComponent(Velnor::Database::ServiceDatabase& database,
                     const Velnor::Seams::DataPaths& paths, Velnor::Seams::EventSink& events,
                     Velnor::Engine::EngineLibrary& engine,
                     Velnor::Seams::ProtectionOperations& protection, ListPublishers& lists);

    // Puts the stored exclusions in force for the scans (start-up, before the engine loads
    // and anything scans). Throws the database's error.
    void LoadExclusions();
    // Reads the removable-disk whitelist into memory.
    void LoadRemovableDiskWhiteList();
    // A copy of the removable-disk whitelist in memory.
    std::vector<RemovableDiskWhiteListData> RemovableDisks() const;
    // Forgets every verdict the cloud gave (an update asked for it): threat protection's
    // hash verdicts and the stored suspicious files the cloud judged.
    void ForgetCloudVerdicts();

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
    // Request 42: the file of a removed exclusion back into quarantine, with the rights of
    // the client that asked.
    void QuarantineWhiteListedFile(const RequestCall& call, const WhiteListData& exclusion);
    // Event 7 (status 1), then the submission.
    void Submit(const ServiceSendToAnalysisRequest& analysis,
                const Velnor::Seams::AnalysisRequester& requester);

    Velnor::Database::ServiceDatabase& database_;
    const Velnor::Seams::DataPaths& paths_;
    Velnor::Seams::EventSink& events_;
    Velnor::Engine::EngineLibrary& engine_;
    Velnor::Seams::ProtectionOperations& protection_;
    ListPublishers& lists_;

    std::mutex addExclusionsLock_;  // one addition at a time, so that each path is stored once
    mutable std::mutex removableDisksLock_;
    std::vector<RemovableDiskWhiteListData> removableDisks_;
};

}  // namespace Velnor::Requests
