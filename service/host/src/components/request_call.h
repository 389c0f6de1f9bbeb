// What every request handler of a component is given besides its argument: who asked and
// the kind asked for. Handlers answer with the reply (the empty one where the kind has no
// response) and throw on a failure, which the dispatcher logs and answers empty.
#pragma once

#include <functional>
#include <string_view>

#include "ipc/envelopes.h"
#include "ipc/pipe.h"

struct RequestCall {
    const Kestrin::PeerCredentials& peer;
    ServiceRequestKind kind;
    // Root or a member of the admin group: may act on what other users started.
    bool privileged = false;
};

// Where a component's log lines go (the service event log in the service).
using HostLog = std::function<void(std::string_view)>;
