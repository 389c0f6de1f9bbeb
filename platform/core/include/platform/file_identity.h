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

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// What tells one file from another, as a descriptor's status gives it.
//
// Same device and inode is the same file, on every file system. An overlay (a container's
// root) needs one more rule: a file opened through an overlay is opened again by the kernel
// on the layer beneath it, and a watch of the layer's file system sees that open, with a
// descriptor of the layer's file. The overlay's own view of that file reports another
// device (the overlay's, or one it makes up per layer), the layer file's inode number (with
// the layer's number in its top bits where the overlay gives all layers one number space),
// and otherwise the layer file's own status. So an overlay's file is the layer file beneath
// it when it reports the layer file's inode number, type, size, modification time and change
// time (to the nanosecond). A file of another file system may bear the same inode number,
// but nobody chooses a change time: the kernel sets it at every change of the file. A user
// who wants a name rule (the product's folders, an exclusion) to cover a file of their own
// would need both: a file of theirs with the inode number of the named file, changed in the
// same clock tick as it.
//
// A file copied up from a lower layer (a file of the image changed in the container) fails
// that rule: the overlay reports the lower file's inode number for it. Its status alone
// (ReportsLayerStatus) is the weaker sign, which a user can meet with another file changed in
// the same clock tick: it decides only where the content is compared as well.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint32_t type = 0;  // the S_IFMT bits of the mode
    uint64_t size = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
    bool onOverlay = false;  // the descriptor is an overlay's file (not a layer's)
    bool operator==(const FileIdentity&) const = default;
};

// The identity of what `fd` holds open (an O_PATH descriptor will do); nothing when it
// cannot be stat'ed.
std::optional<FileIdentity> IdentityOf(int fd);

// Whether `named` (the file a name reaches now) is the file `judged` (the one a check or a
// scan had open): same device and inode, or `named` is an overlay's file and `judged` the
// file beneath it on a layer (the rule above). Pure.
bool SameFile(const FileIdentity& judged, const FileIdentity& named);

// Whether `named`, an overlay's file, reports the type, size and times of `judged`, a layer's
// file, whatever inode number it reports: true for the layer file beneath it and for a file
// copied up from a lower layer, but also for another file changed in the same clock tick.
// Never enough alone: only beside a comparison of the content (a deletion's MD5). Pure.
bool ReportsLayerStatus(const FileIdentity& judged, const FileIdentity& named);

// True when `name` (absolute), looked up in the caller's mount namespace from its root
// without following any symbolic link, names the file open on `fd` (SameFile). False when
// it names another file, nothing, passes a link, or either cannot be stat'ed.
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
