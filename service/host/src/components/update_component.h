// The update requests: apply now, check now (or the progress of the running update), stop
// the download, and the update-state broadcasts. The work itself is the update client's,
// reached through its hooks.
//
// Threads: any member from any thread.
#pragma once

#include "components/request_call.h"
#include "velnor/seams/event_sink.h"
#include "velnor/seams/update_hooks.h"

class UpdateComponent {
  public:
    UpdateComponent(UpdateHooks& hooks, EventSink& events) : hooks_(hooks), events_(events) {}

    // Event 27.
    void BroadcastUpdateFailed();
    // The update client's "available" state cleared, then event 8.
    void BroadcastNoUpdate();

    // ---- Requests ----------------------------------------------------------------------
    SerializedObject ApplyUpdatesNow(const RequestCall&);
    SerializedObject StopUpdateDownload(const RequestCall&);
    SerializedObject CheckForUpdates(const RequestCall&);
    SerializedObject ReportUpdateFailed(const RequestCall&);
    SerializedObject BroadcastEvent29(const RequestCall&);

  private:
    // Event 49 when no update server is set.
    void TellWhenNotSetUp();

    UpdateHooks& hooks_;
    EventSink& events_;
};
