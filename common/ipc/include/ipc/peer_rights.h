// What the service decided about the peer of one connection, once, as it accepted it: the
// user, its groups and whether it is an administrator. The request handlers and the event
// broadcasts read this one object; none of them asks the user database again.
//
// How a peer's rights are made is the server's owner's policy (PeerRightsMaker); the pipe
// server only makes them at accept, keeps them with the connection and makes them again
// when told to (a reload of that policy).
#pragma once

#include <sys/types.h>

#include <functional>

#include "platform/user_files.h"

namespace Kestrin {

struct PeerRights {
    // The peer's ids as the kernel gave them at accept, with the supplementary groups the
    // user database gave the user then: what files are opened with on its behalf.
    platform::UserIdentity user{static_cast<uid_t>(-1), static_cast<gid_t>(-1), {}};
    // Root or a member of the admin group: may act on what other users started and receives
    // the events about every user.
    bool admin = false;

    // Whether events about what `owner` did reach this peer.
    bool Reaches(uid_t owner) const noexcept { return admin || user.uid == owner; }
};

// Makes a peer's rights from its ids; any thread, never throws (a failed look-up gives
// fewer rights, never more).
using PeerRightsMaker = std::function<PeerRights(uid_t uid, gid_t gid)>;

// The rights without a policy: the ids alone, root the one administrator.
inline PeerRights BareRights(uid_t uid, gid_t gid) {
    return PeerRights{platform::UserIdentity{uid, gid, {}}, uid == 0};
}

}  // namespace Kestrin
