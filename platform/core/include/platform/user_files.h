// Opening a file with a user's file rights. The service runs as root, but a file a client
// names is opened with that client's file-system ids and groups, so that the service reads
// only what the client could read itself.
//
// Threads: any thread. The ids are switched on a short-lived thread of their own (the raw
// system calls change one thread only; the C library's wrappers would change them all).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

struct UserIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups
};

// The user's ids with the supplementary groups the user database gives the user (none
// for a user it does not know).
UserIdentity IdentityOfUser(uid_t uid, gid_t gid);

// Opens path with flags (O_CLOEXEC added) as the user: root's own open for uid 0, and for
// any other user with the user's file-system ids and groups. Invalid (errno set) when the
// user may not open it or the ids cannot be taken. A process that does not run as root
// opens only for its own user.
UniqueFd OpenAsUser(const std::string& path, int flags, const UserIdentity& user);

}  // namespace platform
