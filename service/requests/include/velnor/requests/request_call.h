// What every request handler of a component is given besides its argument: who asked, with
// the rights decided as its connection was accepted, and the kind asked for. Handlers answer with the reply (the empty one where the kind has no
// response) and throw on a failure, which the dispatcher logs and answers empty.
#pragma once

#include <functional>
#include <string_view>

#include "ipc/envelopes.h"
#include "ipc/peer_rights.h"
#include "ipc/pipe.h"

namespace Velnor::Requests {

// Hands work to be done once the reply is in the client's socket (the request pipe's
// NamedPipeServer::AfterReply).
using AfterReply = std::function<void(std::function<void()>)>;

struct RequestCall {
    const Kestrin::PeerCredentials& peer;
    // rights.admin: root or a member of the admin group, who may act on what other users
    // started; rights.user: the ids and groups files are opened with for the peer.
    const Kestrin::PeerRights& rights;
    ServiceRequestKind kind;
    // Empty where no reply is written (a component called directly).
    const AfterReply* afterReply = nullptr;
    // Where a handler tells why it refused the request: the dispatcher's refusal log, which
    // writes the first refusal of each user and kind at once and counts the others (a line
    // a minute), so that no client floods the log. Null for a component called directly.
    const std::function<void(std::string_view)>* refusals = nullptr;

    // Runs work once the client has the reply, or at once where no reply is written: what
    // a reply announces (the identifier of a task) reaches the client before any event
    // about it.
    // The sink for a refusal of this request: the dispatcher's, else `own`.
    const std::function<void(std::string_view)>& Refusals(
        const std::function<void(std::string_view)>& own) const {
        return refusals != nullptr && *refusals ? *refusals : own;
    }

    void AfterTheReply(std::function<void()> work) const {
        if (afterReply != nullptr && *afterReply) {
            (*afterReply)(std::move(work));
        } else {
            work();
        }
    }
};

// Where a component's log lines go (the service event log in the service).
using HostLog = std::function<void(std::string_view)>;

}  // namespace Velnor::Requests
