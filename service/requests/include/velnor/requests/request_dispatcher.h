// The request dispatcher: turns each request that arrives on the request pipe into the
// handler of the part of the service that owns its kind (src/request_routes.h), and
// answers with that handler's reply. The handler table is made at compile time from the
// kind table (ipc/kinds.h), which also gives each kind's access class.
//
// Who may ask: the privileged kinds are honoured only for administrators (the peer's rights,
// made at accept: velnor/requests/admin_group.h); kinds that act on a running scan task also
// for the user who started it. Anyone else gets the empty reply and the refusal is
// logged. A malformed message, and a request whose handling throws, get the empty reply;
// the failure is logged under the kind the message names and the service goes on.
//
// Refusals and failures are logged through one repeat counter (kestrin/repeated_lines.h):
// the first of each user, kind and sort at once, the others of the minute as one line with
// their count, so that a client asking again and again cannot fill the disk with the log.
// The handlers' own refusals (RequestCall::Refusals) and the pipe server's refused
// messages go the same way.
//
// Threads: Dispatch and LogRefusal run on the pipe connection threads, any number at once.
#pragma once

#include <string>
#include <string_view>

#include "velnor/requests/host_components.h"
#include "velnor/requests/request_call.h"
#include "ipc/peer_rights.h"
#include "ipc/pipe.h"
#include "kestrin/repeated_lines.h"

namespace Velnor::Requests {

class RequestDispatcher {
  public:
    explicit RequestDispatcher(HostComponents& components);

    // The reply to one request message from `peer`, which has `rights`; never throws.
    // afterReply takes what a handler leaves for once the reply is written (empty: it is
    // done at once).
    SerializedObject Dispatch(const Kestrin::PeerCredentials& peer,
                              const Kestrin::PeerRights& rights, const SerializedObject& message,
                              const AfterReply& afterReply = {});
    // Whether the peer may make requests of this kind (for a task kind: of that task).
    bool MayRequest(const Kestrin::PeerCredentials& peer, const ServiceRequest& request,
                    const Kestrin::PeerRights& rights) const;

    // Logs a refusal of uid's: at once when it is the first of `sort` (with the kind, say)
    // for that user within the minute, else counted into the minute's line.
    void LogRefusal(uid_t uid, std::string_view sort, std::string line);

  private:
    HostComponents& components_;
    Kestrin::RepeatedLines refusals_;
};

}  // namespace Velnor::Requests
