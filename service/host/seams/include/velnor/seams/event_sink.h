// Where the service's events go: one serialized ServiceEvent to every connected client.
// The host's sink is its pipe server; tests record what reaches it.
//
// Threads: Broadcast may be called from any thread at once; it never waits for a client.
#pragma once

#include "ipc/envelopes.h"

class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void Broadcast(const SerializedObject& event) = 0;

    // Serialises the event once and broadcasts it.
    void Send(ServiceEventKind kind) { Broadcast(ServiceEvent::MakeSimple(kind)); }
};
