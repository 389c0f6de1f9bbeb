// Where the service's events go: one serialized ServiceEvent to every connected client, to
// the clients that may learn of one user's task or file (that user, the administrators and
// root), or to the one client that asked for it (the pages of a list).
// The host's sink is its pipe server; tests record what reaches it.
//
// Threads: any member may be called from any thread at once; none waits for a client but
// WaitForClient, which waits at most its limit.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "ipc/envelopes.h"
#include "ipc/pipe.h"

namespace Velnor::Seams {

class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void Broadcast(const SerializedObject& event) = 0;
    // To the clients of user `owner`, of root and of the administrators alone: what a scan
    // found and what it is doing names files that others may not see. Sinks that serve no
    // clients record it as a broadcast.
    virtual void BroadcastAbout(uid_t owner, const SerializedObject& event) { Broadcast(event); }
    // To the clients of user `user` that BroadcastAbout(owner, ...) leaves out (not owner's,
    // root's nor an administrator's): the lesser news such a user may have of another's file.
    // Every sink says what it does with it (one that serves no clients drops it).
    virtual void BroadcastToOtherUser(uid_t user, uid_t owner, const SerializedObject& event) = 0;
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

}  // namespace Velnor::Seams
