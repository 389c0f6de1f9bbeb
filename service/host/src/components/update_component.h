// The update requests: apply now, check now (or the progress of the running update), stop
// the download, the update-state broadcasts, and the versions and dates of the signature
// set in use. The work itself is the update client's, reached through its hooks.
//
// Threads: any member from any thread.
#pragma once

#include "components/request_call.h"
#include "velnor/database/service_database.h"
#include "velnor/seams/event_sink.h"
#include "velnor/seams/update_hooks.h"

class UpdateComponent {
  public:
    UpdateComponent(UpdateHooks& hooks, EventSink& events, ServiceDatabase& database, HostLog log)
        : hooks_(hooks), events_(events), database_(database), log_(std::move(log)) {}

    // Event 27.
    void BroadcastUpdateFailed();
    // Stores the versions and dates of a signature set now in use and tells the clients
    // (event 24); a failed write is logged, the event goes all the same.
    void StoreUpdateInfo(const ServiceSystemInfoRequest& record);

    // ---- Requests ----------------------------------------------------------------------
    SerializedObject ApplyUpdatesNow(const RequestCall&);
    SerializedObject StopUpdateDownload(const RequestCall&);
    SerializedObject CheckForUpdates(const RequestCall&);
    SerializedObject ReportUpdateFailed(const RequestCall&);
    SerializedObject BroadcastEvent29(const RequestCall&);

  private:
    UpdateHooks& hooks_;
    EventSink& events_;
    ServiceDatabase& database_;
    HostLog log_;
};
