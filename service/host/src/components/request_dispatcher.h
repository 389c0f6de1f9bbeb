// The request dispatcher: turns each request that arrives on the request pipe into the
// handler of the part of the service that owns its kind (components/request_routes.h), and
// answers with that handler's reply. The handler table is made at compile time from the
// kind table (ipc/kinds.h), which also gives each kind's access class.
//
// Who may ask: the privileged kinds are honoured only for administrators (the peer's rights,
// made at accept: components/admin_group.h); kinds that act on a running scan task also
// for the user who started it. Anyone else gets the empty reply and the refusal is
// logged. A malformed message, and a request whose handling throws, get the empty reply;
// the failure is logged under the kind the message names and the service goes on.
//
// Threads: Dispatch runs on the pipe connection threads, any number at once.
#pragma once

#include "components/host_components.h"
#include "components/request_call.h"
#include "ipc/peer_rights.h"
#include "ipc/pipe.h"

class RequestDispatcher {
  public:
    explicit RequestDispatcher(HostComponents& components) : components_(components) {}

    // The reply to one request message from `peer`, which has `rights`; never throws.
    // afterReply takes what a handler leaves for once the reply is written (empty: it is
    // done at once).
    SerializedObject Dispatch(const Kestrin::PeerCredentials& peer,
                              const Kestrin::PeerRights& rights, const SerializedObject& message,
                              const AfterReply& afterReply = {});
    // Whether the peer may make requests of this kind (for a task kind: of that task).
    bool MayRequest(const Kestrin::PeerCredentials& peer, const ServiceRequest& request,
                    const Kestrin::PeerRights& rights) const;

  private:
    HostComponents& components_;
};
