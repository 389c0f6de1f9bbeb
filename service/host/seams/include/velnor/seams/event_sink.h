// Where the service's events go: one serialized ServiceEvent to every connected client, or
// to the one client that asked for it (the pages of a list).
// The host's sink is its pipe server; tests record what reaches it.
//
// Threads: any member may be called from any thread at once; none waits for a client but
// WaitForClient, which waits at most its limit.
#pragma once

#include <chrono>

#include "ipc/envelopes.h"
#include "ipc/pipe.h"

class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void Broadcast(const SerializedObject& event) = 0;
    // To the events connection of the client whose request came with `client` alone; false
    // when it has none (gone, or not connected yet), as for a sink that serves no clients.
    virtual bool SendTo(const Kestrin::PeerCredentials& client, const SerializedObject& event) {
        return false;
    }
    // Waits up to `limit` for that client's events connection (a client connects it after
    // its request pipe); true once it has one. Sinks that are not a pipe server have it.
    virtual bool WaitForClient(const Kestrin::PeerCredentials& client,
                               std::chrono::milliseconds limit) {
        return true;
    }

    // Serialises the event once and broadcasts it.
    void Send(ServiceEventKind kind) { Broadcast(ServiceEvent::MakeSimple(kind)); }
};
