// Opening a file with a user's file rights. The service runs as root, but a file a client
// names is opened with that client's file-system ids and groups, so that the service reads
// only what the client could read itself, writes only where it could write, and what it
// creates belongs to the client.
//
// Threads: any thread. The ids are switched for one thread only: the raw system calls
// change the calling thread alone (the C library's wrappers would change them all).
// OpenAsUser and RunAsUser take them on a short-lived thread of their own; UserIds
// switches the calling thread for its scope, for a thread that opens many files for one
// user (a scan's walk).
#pragma once

#include <sys/types.h>

#include <functional>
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

// A group no one is in: the group of a user the user database does not know.
inline constexpr gid_t kNoGroup = static_cast<gid_t>(-2);

// The user's ids as the user database gives them: its primary group and its supplementary
// groups; for a user it does not know, kNoGroup and no other group, so that nothing is
// granted through a group. Root is {0, 0, none}.
UserIdentity IdentityOfUid(uid_t uid);

// Switches the calling thread's file-system ids and groups to the user's for the life of
// the object, and back at its end. Root (uid 0) switches nothing. A process that does not
// run as root cannot switch: Ok() is then true only for its own user.
class UserIds {
  public:
    explicit UserIds(const UserIdentity& user);
    ~UserIds();
    UserIds(const UserIds&) = delete;
    UserIds& operator=(const UserIds&) = delete;
    // False when the ids could not be taken: nothing may then be done for the user.
    bool Ok() const { return ok_; }

  private:
    bool switched_ = false;
    bool ok_ = false;
    std::vector<gid_t> saved_;
};

// Runs work with the user's file-system ids and groups, on a thread of its own (on the
// calling thread for root). False, work not run, when the ids could not be taken.
bool RunAsUser(const UserIdentity& user, const std::function<void()>& work);

// Opens path with flags (O_CLOEXEC added) as the user: root's own open for uid 0, and for
// any other user with the user's file-system ids and groups. Invalid (errno set) when the
// user may not open it or the ids cannot be taken. A process that does not run as root
// opens only for its own user.
UniqueFd OpenAsUser(const std::string& path, int flags, const UserIdentity& user);
// The same, following no symbolic link in any component of the path (openat2 with
// RESOLVE_NO_SYMLINKS): a folder on the way that is a link is refused (ELOOP).
UniqueFd OpenAsUserWithoutLinks(const std::string& path, int flags, const UserIdentity& user);

// For each path, whether the user could read it itself: a regular file it may open for
// reading or a folder it may list, reached without following a symbolic link in any
// component. Nothing is opened for reading: the check asks the kernel's permission test with
// the user's ids. Anything else (a link, a device, a path that is not there) reads false,
// and so does every path when the user's ids cannot be taken. The ids are taken once, on one
// thread, for the whole list.
std::vector<bool> ReadableByUser(const std::vector<std::string>& paths, const UserIdentity& user);

}  // namespace platform
