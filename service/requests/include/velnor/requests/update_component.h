// The update requests: apply now, check now (or the progress of the running update), stop
// the download, the update-state broadcasts, and the versions and dates of the signature
// set in use. The work itself is the update client's, reached through its hooks.
//
// Threads: any member from any thread.
#pragma once

#include <chrono>

#include "velnor/requests/request_call.h"
#include "velnor/database/service_database.h"
#include "velnor/seams/event_sink.h"
#include "velnor/seams/update_hooks.h"

namespace Velnor::Requests {

// The versions and dates of the signature set in use, as start-up and the update client
// store them. Made before the update client, which stores through it.
class UpdateInfo {
  public:
    UpdateInfo(Velnor::Seams::EventSink& events, Velnor::Database::ServiceDatabase& database,
               HostLog log)
        : events_(events), database_(database), log_(std::move(log)) {}

    // Stores the versions and dates of a signature set now in use and tells the clients
    // (event 24); a failed write is logged, the event goes all the same.
    void Store(const ServiceSystemInfoRequest& record);

  private:
    Velnor::Seams::EventSink& events_;
    Velnor::Database::ServiceDatabase& database_;
    HostLog log_;
};

class UpdateComponent {
  public:
    UpdateComponent(Velnor::Seams::UpdateHooks& hooks, Velnor::Seams::EventSink& events)
        : hooks_(hooks), events_(events) {}

    // Event 27.
    void BroadcastUpdateFailed();

    // How long an asker's events connection is waited for.
    static constexpr std::chrono::milliseconds kClientWait{2000};

    // ---- Requests ----------------------------------------------------------------------
    // Every run it starts ends with one of events 24 (applied), 8 (no update), 27 (failed)
    // or, without a server, 49, which the asker's events connection hears.
    SerializedObject ApplyUpdatesNow(const RequestCall&);
    SerializedObject StopUpdateDownload(const RequestCall&);
    SerializedObject CheckForUpdates(const RequestCall&);
    SerializedObject ReportUpdateFailed(const RequestCall&);
    SerializedObject BroadcastEvent29(const RequestCall&);

  private:
    // Event 49 when no update server is set.
    void TellWhenNotSetUp();

    Velnor::Seams::UpdateHooks& hooks_;
    Velnor::Seams::EventSink& events_;
};

}  // namespace Velnor::Requests
