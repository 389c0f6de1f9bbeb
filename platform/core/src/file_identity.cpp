#include "platform/file_identity.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/unique_fd.h"

namespace platform {

namespace {

// The file systems' magic numbers (linux/magic.h).
constexpr long kOverlayMagic = 0x794c7630;

// An overlay whose layers lie on several file systems may give all its files one inode number
// space (its xino option): it then reports a lower layer file's number with the layer's own
// number in the top bits, at most ten of them (five hundred layers), and the layer file's
// number unchanged where that does not fit.
constexpr uint64_t kLayerInodeBits = (uint64_t(1) << 54) - 1;

int64_t Nanoseconds(const statx_timestamp& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

std::optional<FileIdentity> IdentityOf(int fd) {
    if (fd < 0) return std::nullopt;
    constexpr unsigned kWanted = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;
    struct statx status {};
    struct statfs space {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kWanted, &status) != 0 ||
        (status.stx_mask & kWanted) != kWanted || ::fstatfs(fd, &space) != 0)
        return std::nullopt;
    FileIdentity identity;
    identity.device = makedev(status.stx_dev_major, status.stx_dev_minor);
    identity.inode = status.stx_ino;
    identity.type = status.stx_mode & S_IFMT;
    identity.size = status.stx_size;
    identity.modifiedNs = Nanoseconds(status.stx_mtime);
    identity.changedNs = Nanoseconds(status.stx_ctime);
    identity.onOverlay = space.f_type == kOverlayMagic;
    return identity;
}

bool ReportsLayerStatus(const FileIdentity& judged, const FileIdentity& named) {
    return named.onOverlay && !judged.onOverlay && judged.changedNs != 0 && judged.type == named.type &&
           judged.size == named.size && judged.modifiedNs == named.modifiedNs && judged.changedNs == named.changedNs;
}

bool SameFile(const FileIdentity& judged, const FileIdentity& named) {
    if (judged.device == named.device && judged.inode == named.inode) return true;
    return ReportsLayerStatus(judged, named) &&
           (named.inode == judged.inode || (named.inode & kLayerInodeBits) == judged.inode);
}

bool NameReachesFile(int fd, std::string_view name) {
    if (fd < 0 || name.empty() || name.front() != '/') return false;
    const std::optional<FileIdentity> file = IdentityOf(fd);
    if (!file) return false;
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string path(name);
    UniqueFd named(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
    const std::optional<FileIdentity> found = IdentityOf(named.Get());
    return found && SameFile(*file, *found);
}

Writers WritersOf(int fd) {
    // A read lease is granted only while no one holds the file open for writing; taken
    // and given back at once, it breaks nobody's open.
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return Writers::Some;
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return Writers::None;
}

}  // namespace platform
