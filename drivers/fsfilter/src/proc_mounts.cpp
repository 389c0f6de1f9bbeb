#include "proc_mounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fsfilter {
namespace {

// Mount notifications (Linux 6.15), where the headers predate them.
#ifndef FAN_REPORT_MNT
#define FAN_REPORT_MNT 0x00004000
#endif
#ifndef FAN_MARK_MNTNS
#define FAN_MARK_MNTNS 0x00000110
#endif
#ifndef FAN_MNT_ATTACH
#define FAN_MNT_ATTACH 0x01000000
#endif
#ifndef FAN_MNT_DETACH
#define FAN_MNT_DETACH 0x02000000
#endif

constexpr long kOverlayMagic = 0x794c7630;

std::string ProcPath(pid_t pid, const char* what) { return "/proc/" + std::to_string(pid) + "/" + what; }

std::optional<std::string> ReadWhole(const std::string& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(buffer, size_t(got));
    }
}

}  // namespace

ProcMounts::ProcMounts(FanotifyQueue& queue)
    : queue_(queue),
      notifications_(::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_MNT | FAN_CLOEXEC | FAN_NONBLOCK, 0)),
      proc_(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

void ProcMounts::TakeNotifications() {
    alignas(fanotify_event_metadata) char buffer[4096];
    while (::read(notifications_.Get(), buffer, sizeof buffer) > 0) {
    }
}

std::vector<pid_t> ProcMounts::Processes() {
    std::vector<pid_t> pids;
    if (!proc_ || ::lseek(proc_.Get(), 0, SEEK_SET) != 0) return pids;
    alignas(8) char buffer[32768];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, proc_.Get(), buffer, sizeof buffer);
        if (got <= 0) return pids;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += entry->d_reclen;
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (pid > 0 && *end == '\0') pids.push_back(pid_t(pid));
        }
    }
}

std::optional<uint64_t> ProcMounts::NamespaceOf(pid_t pid) {
    // "mnt:[4026531841]"
    char link[64];
    const ssize_t length = ::readlink(ProcPath(pid, "ns/mnt").c_str(), link, sizeof link - 1);
    if (length <= 5) return std::nullopt;
    link[length] = '\0';
    char* end = nullptr;
    const unsigned long long inode = std::strtoull(link + 5, &end, 10);
    if (std::strncmp(link, "mnt:[", 5) != 0 || *end != ']') return std::nullopt;
    return inode;
}

std::optional<std::string> ProcMounts::MountTable(pid_t member) {
    return ReadWhole(ProcPath(member, "mountinfo"));
}

std::string ProcMounts::FileSystemTable() { return ReadWhole("/proc/filesystems").value_or(""); }

platform::UniqueFd ProcMounts::Walk(pid_t member, const std::string& path, int* error) {
    platform::UniqueFd root(::open(ProcPath(member, "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        *error = errno;
        return {};
    }
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    std::string inside = path;
    while (!inside.empty() && inside.front() == '/') inside.erase(0, 1);
    if (inside.empty()) inside = ".";
    platform::UniqueFd fd(int(::syscall(SYS_openat2, root.Get(), inside.c_str(), &how, sizeof how)));
    if (!fd) *error = errno;
    return fd;
}

std::optional<bool> ProcMounts::OnOverlay(pid_t member, const std::string& path) {
    int error = 0;
    const platform::UniqueFd fd = Walk(member, path, &error);
    struct statfs fs {};
    if (!fd || ::fstatfs(fd.Get(), &fs) != 0) return std::nullopt;
    return fs.f_type == kOverlayMagic;
}

bool ProcMounts::Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

int ProcMounts::Mark(const MountToMark& mount, std::string* note) {
    int error = 0;
    const platform::UniqueFd fd = Walk(mount.member, mount.point, &error);
    if (!fd) return error;
    // Only the very mount the table named: the walk may have met another in its place.
    struct statx st {};
    if (::statx(fd.Get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &st) != 0) return errno;
    if ((st.stx_mask & STATX_MNT_ID) == 0 || st.stx_mnt_id != mount.id) return EXDEV;
    if (mount.group == Group::Overlay) {
        if (int rc = queue_.StartOverlays(nullptr); rc != 0) return rc;
    }
    // An O_PATH descriptor is no file to mark by itself: its /proc link names it.
    const std::string link = "/proc/self/fd/" + std::to_string(fd.Get());
    return queue_.MarkFileSystem(mount.group, AT_FDCWD, link.c_str(), note);
}

bool ProcMounts::FollowNamespace(pid_t member) {
    if (!notifications_) return false;
    const platform::UniqueFd ns(::open(ProcPath(member, "ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
    return ns && ::fanotify_mark(notifications_.Get(), FAN_MARK_ADD | FAN_MARK_MNTNS,
                                 FAN_MNT_ATTACH | FAN_MNT_DETACH, ns.Get(), nullptr) == 0;
}

}  // namespace fsfilter
