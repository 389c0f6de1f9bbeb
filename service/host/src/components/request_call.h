// What every request handler of a component is given besides its argument: who asked, with
// the rights decided as its connection was accepted, and the kind asked for. Handlers answer with the reply (the empty one where the kind has no
// response) and throw on a failure, which the dispatcher logs and answers empty.
#pragma once

#include <functional>
#include <string_view>

#include "ipc/envelopes.h"
#include "ipc/peer_rights.h"
#include "ipc/pipe.h"

struct RequestCall {
    const Kestrin::PeerCredentials& peer;
    // rights.admin: root or a member of the admin group, who may act on what other users
    // started; rights.user: the ids and groups files are opened with for the peer.
    const Kestrin::PeerRights& rights;
    ServiceRequestKind kind;
};

// Where a component's log lines go (the service event log in the service).
using HostLog = std::function<void(std::string_view)>;
