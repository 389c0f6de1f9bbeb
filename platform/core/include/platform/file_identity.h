// Whether a name may decide anything about an open file, and whether anyone could change
// the file unseen.
//
// A root service judges files that any user opened, and the name it is given for such a
// file is the one the opener's mount namespace shows: a user who binds a folder of its own
// over /var/lib/VELNOR in a namespace of its own opens its files under the service's data
// folder's name. A rule that names a folder (the product's folders, a path exclusion, a
// restore) therefore holds for a file only when the name, looked up in the judge's own
// namespace without following any link, reaches that very file (device and inode).
//
// A clean verdict kept for a file (a record, a kernel mark) stands for the file "as it is
// now", and a writable mapping changes a file without a write event and, once its page is
// dirty, without new times. So a verdict is kept only while nobody holds the file open for
// writing: the kernel grants a read lease only then (a mapping counts as long as it
// lives, even after its descriptor was closed).
//
// Thread-safe; every call is a few system calls and never blocks on a peer.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace platform {

// True when `name` (absolute), looked up in the caller's mount namespace from its root
// without following any symbolic link, names the file open on `fd`: same device and inode.
// False when it names another file, nothing, passes a link, or either cannot be stat'ed.
bool NameReachesFile(int fd, std::string_view name);

// What the kernel says about writers of the file open on `fd` (a read-only descriptor).
enum class Writers {
    None,     // nobody has it open for writing, no writable mapping lives
    Some,     // somebody does (or the file cannot be leased: taken as somebody)
};
// Probes with a read lease taken and given back at once, so `fd` must hold no lease of its
// own (the caller must own the file or hold CAP_LEASE; a descriptor not open read-only, a
// file system without leases or any other refusal answers Some). Never waits: a read lease
// breaks no one.
Writers WritersOf(int fd);

// Only root can open the file for writing: root owns it and neither its group nor others
// may write (where the file has an ACL, its group bits are the ACL's mask, which bounds
// every named user and group). A writer that opened it before it became so still counts:
// ask WritersOf too.
constexpr bool OnlyRootCanWrite(uid_t owner, mode_t mode) {
    return owner == 0 && (mode & 022) == 0;
}

}  // namespace platform
