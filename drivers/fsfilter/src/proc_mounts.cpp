#include "proc_mounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <linux/nsfs.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace fsfilter {
namespace {

// What the installed headers may predate: mount notes (Linux 6.15), statmount and
// listmount (6.8, namespace ids 6.10), namespace iteration (6.12) and namespace file
// handles (6.18).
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
constexpr uint8_t kInfoMount = 7;  // FAN_EVENT_INFO_TYPE_MNT
struct MountInfoRecord {
    fanotify_event_info_header header;
    uint64_t mount;
};
constexpr long kStatMount = 457, kListMount = 458;
struct MountIdRequest {  // struct mnt_id_req, second version
    uint32_t size = 32, spare = 0;
    uint64_t mount = 0, param = 0, ns = 0;
};
struct StatMountBuffer {  // struct statmount, up to the fields read here
    uint32_t size, mntOpts;
    uint64_t mask;
    uint32_t sbDevMajor, sbDevMinor;
    uint64_t sbMagic;
    uint32_t sbFlags, fsType;
    uint64_t mntId, mntParentId;
    uint32_t mntIdOld, mntParentIdOld;
    uint64_t mntAttr, mntPropagation, mntPeerGroup, mntMaster, propagateFrom;
    uint32_t mntRoot, mntPoint;
    uint64_t mntNsId;
    uint32_t fsSubtype, sbSource;
};
constexpr uint64_t kStatMountBasic = 0x2, kStatMountPoint = 0x10, kStatMountType = 0x20, kStatMountOptions = 0x80,
                   kStatMountSubtype = 0x100, kStatMountSource = 0x200;
constexpr uint64_t kListRoot = ~uint64_t(0);  // LSMT_ROOT
constexpr unsigned kStatxUniqueMountId = 0x4000;  // STATX_MNT_ID_UNIQUE
#ifndef NS_GET_MNTNS_ID
#define NS_GET_MNTNS_ID _IOR(0xb7, 0x5, uint64_t)
#endif
struct MountNamespaceInfo {  // struct mnt_ns_info
    uint32_t size = 16, mounts = 0;
    uint64_t id = 0;
};
#define VELNOR_NS_MNT_GET_NEXT _IOR(0xb7, 11, MountNamespaceInfo)
#define VELNOR_NS_MNT_GET_PREV _IOR(0xb7, 12, MountNamespaceInfo)
constexpr int kNamespaceFsRoot = -10003;  // FD_NSFS_ROOT
constexpr int kNamespaceHandleType = 0xf1;  // FILEID_NSFS
struct NamespaceHandle {
    file_handle head;
    uint64_t id;
    uint32_t type, inode;
};
// The process connector's subscription with a filter (Linux 6.6): only starts of
// processes and programs.
struct ProcInput {
    uint32_t op, events;
};
constexpr uint32_t kForkAndExec = 0x1 | 0x2;

constexpr long kOverlayMagic = 0x794c7630;
// What the worker's wait tells apart: the connector, the own table, and the shares.
constexpr uint64_t kConnectorTag = (uint64_t(1) << 63) | 1, kOwnTableTag = (uint64_t(1) << 63) | 2;

std::string ProcPath(pid_t pid, const char* what) { return std::to_string(pid) + "/" + what; }

std::optional<std::string> ReadWhole(int dir, const std::string& path) {
    platform::UniqueFd fd(::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC));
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

// The inode of a namespace link's text, "mnt:[4026531841]".
std::optional<uint64_t> LinkInode(const char* link, ssize_t length) {
    if (length <= 6 || std::strncmp(link, "mnt:[", 5) != 0) return std::nullopt;
    char* end = nullptr;
    const unsigned long long inode = std::strtoull(link + 5, &end, 10);
    if (end != link + length - 1 || *end != ']') return std::nullopt;
    return inode;
}

platform::UniqueFd Duplicate(int fd) { return platform::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

}  // namespace

ProcMounts::ProcMounts(FanotifyQueue& queue)
    : queue_(queue),
      poller_(::epoll_create1(EPOLL_CLOEXEC)),
      proc_(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      ownNs_(::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    if (ownNs_ && ::fstat(ownNs_.Get(), &st) == 0) ownInode_ = st.st_ino;
    if (ownNs_ && ::ioctl(ownNs_.Get(), NS_GET_MNTNS_ID, &ownId_) != 0) ownId_ = 0;

    // Mounts listed and described in any namespace by its id.
    struct statx root {};
    if (ownId_ != 0 && ::statx(AT_FDCWD, "/", AT_STATX_DONT_SYNC, kStatxUniqueMountId, &root) == 0 &&
        (root.stx_mask & kStatxUniqueMountId) != 0) {
        MountIdRequest request;
        request.mount = root.stx_mnt_id;
        request.param = kStatMountBasic;
        request.ns = ownId_;
        alignas(8) char buffer[1024];
        has_.listMounts = ::syscall(kStatMount, &request, buffer, sizeof buffer, 0) == 0;
    }
    // Mount notes.
    if (has_.listMounts) {
        platform::UniqueFd probe(::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_MNT | FAN_CLOEXEC | FAN_NONBLOCK, 0));
        has_.mountNotes = bool(probe);
    }
    // Namespaces after one another by id, and opened again by id.
    if (ownId_ != 0 && has_.listMounts) {
        MountNamespaceInfo info;
        const int next = ::ioctl(ownNs_.Get(), VELNOR_NS_MNT_GET_NEXT, &info);
        const bool iterates = next >= 0 || errno == ENOENT;
        if (next >= 0) ::close(next);
        NamespaceHandle handle{};
        handle.head.handle_bytes = 16;
        handle.head.handle_type = kNamespaceHandleType;
        handle.id = ownId_;
        handle.type = CLONE_NEWNS;
        handle.inode = uint32_t(ownInode_);
        platform::UniqueFd again(::open_by_handle_at(kNamespaceFsRoot, &handle.head, O_RDONLY | O_CLOEXEC));
        has_.namespacesById = iterates && again && ::fstat(again.Get(), &st) == 0 && st.st_ino == ownInode_;
    }
    // The daemon's own table tells of its changes where notes cannot.
    if (!has_.mountNotes) {
        ownTable_.Reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        Watch(ownTable_.Get(), EPOLLPRI, kOwnTableTag, false);
    }
    // Starts of processes (root of the machine's network namespace only): the filter where
    // the kernel has it, else all events, sorted here.
    connector_.Reset(::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    alignas(nlmsghdr) char message[NLMSG_SPACE(sizeof(cn_msg) + sizeof(ProcInput))] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(message);
    auto* body = reinterpret_cast<cn_msg*>(NLMSG_DATA(header));
    const ProcInput input{PROC_CN_MCAST_LISTEN, kForkAndExec};
    const uint32_t legacy = PROC_CN_MCAST_LISTEN;
    // The filter's form came long before namespace ids: a kernel with those has it.
    body->len = has_.namespacesById ? sizeof input : sizeof legacy;
    std::memcpy(body->data, has_.namespacesById ? static_cast<const void*>(&input) : &legacy, body->len);
    body->id.idx = CN_IDX_PROC;
    body->id.val = CN_VAL_PROC;
    header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + body->len);
    header->nlmsg_type = NLMSG_DONE;
    if (connector_ && ::bind(connector_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(connector_.Get(), message, header->nlmsg_len, 0) >= 0) {
        has_.processEvents = true;
        Watch(connector_.Get(), EPOLLIN | EPOLLONESHOT, kConnectorTag, false);
    } else {
        connector_.Reset();
    }
}

ProcMounts::~ProcMounts() { Rest(); }

void ProcMounts::Watch(int fd, uint32_t events, uint64_t tag, bool change) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    ::epoll_ctl(poller_.Get(), change ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
}

ProcMounts::Told ProcMounts::TakeTold() {
    Told told;
    epoll_event ready[32];
    const int n = ::epoll_wait(poller_.Get(), ready, 32, 0);
    for (int i = 0; i < n; ++i) {
        const uint64_t tag = ready[i].data.u64;
        if (tag == kOwnTableTag) {
            // The table's poll fires until it is read again.
            ::lseek(ownTable_.Get(), 0, SEEK_SET);
            char scratch[4096];
            while (::read(ownTable_.Get(), scratch, sizeof scratch) > 0) {
            }
            told.ownTable = true;
        } else if (tag == kConnectorTag) {
            // Read out; the next wait on it comes with HearProcesses, after the look that
            // follows (threads alone started too: a thread may make a namespace as well).
            told.heard = true;
            alignas(nlmsghdr) char buffer[4096];
            for (int messages = 0; messages < 4096; ++messages) {
                const ssize_t got = ::recv(connector_.Get(), buffer, sizeof buffer, 0);
                if (got < 0 && errno == ENOBUFS) {
                    told.processesLost = true;
                    continue;
                }
                if (got <= 0) break;
                auto* header = reinterpret_cast<nlmsghdr*>(buffer);
                for (ssize_t left = got; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
                    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
                    // The event follows the connector's header unaligned: copied out.
                    proc_event event;
                    std::memcpy(&event, reinterpret_cast<const char*>(NLMSG_DATA(header)) + sizeof(cn_msg), sizeof event);
                    if (event.what == proc_event::PROC_EVENT_FORK &&
                        event.event_data.fork.child_pid == event.event_data.fork.child_tgid) {
                        told.processes.push_back(event.event_data.fork.child_tgid);
                    } else if (event.what == proc_event::PROC_EVENT_EXEC) {
                        told.processes.push_back(event.event_data.exec.process_tgid);
                    }
                }
            }
        } else {
            told.notes.push_back(tag);
        }
    }
    return told;
}

void ProcMounts::HearProcesses() {
    if (connector_) Watch(connector_.Get(), EPOLLIN | EPOLLONESHOT, kConnectorTag, true);
}

// ---- Namespaces ----------------------------------------------------------------------------

std::optional<NamespaceRef> ProcMounts::Identify(int fd, pid_t member) {
    NamespaceRef ref;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    ref.inode = st.st_ino;
    ref.member = member;
    if (::ioctl(fd, NS_GET_MNTNS_ID, &ref.id) != 0) ref.id = 0;
    platform::UniqueFd user(::ioctl(fd, NS_GET_USERNS));
    if (!user || ::ioctl(user.Get(), NS_GET_OWNER_UID, &ref.owner) != 0) ref.owner = 0;
    return ref;
}

std::optional<NamespaceRef> ProcMounts::OwnNamespace() {
    if (!ownNs_) return std::nullopt;
    std::optional<NamespaceRef> own = Identify(ownNs_.Get(), ::getpid());
    if (own && !has_.listMounts) own->id = 0;
    return own;
}

std::optional<uint64_t> ProcMounts::NamespaceInodeOf(pid_t pid) {
    char link[64];
    const ssize_t length = ::readlinkat(proc_.Get(), ProcPath(pid, "ns/mnt").c_str(), link, sizeof link - 1);
    if (length <= 0) return std::nullopt;
    link[length] = '\0';
    return LinkInode(link, length);
}

std::optional<NamespaceRef> ProcMounts::NamespaceOf(pid_t pid) {
    platform::UniqueFd fd(::openat(proc_.Get(), ProcPath(pid, "ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::optional<NamespaceRef> ref = Identify(fd.Get(), pid);
    if (ref && !has_.listMounts) ref->id = 0;
    return ref;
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

platform::UniqueFd ProcMounts::OpenNamespace(const NamespaceRef& ns) {
    platform::UniqueFd fd;
    if (ns.inode == ownInode_) {
        fd = Duplicate(ownNs_.Get());
    } else if (has_.namespacesById && ns.id != 0) {
        NamespaceHandle handle{};
        handle.head.handle_bytes = 16;
        handle.head.handle_type = kNamespaceHandleType;
        handle.id = ns.id;
        handle.type = CLONE_NEWNS;
        handle.inode = uint32_t(ns.inode);
        fd.Reset(::open_by_handle_at(kNamespaceFsRoot, &handle.head, O_RDONLY | O_CLOEXEC));
    } else if (ns.member > 0) {
        fd.Reset(::openat(proc_.Get(), ProcPath(ns.member, "ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
    }
    // A member's number may be another process's now.
    struct stat st {};
    if (fd && (::fstat(fd.Get(), &st) != 0 || st.st_ino != ns.inode)) fd.Reset();
    return fd;
}

std::optional<std::vector<NamespaceRef>> ProcMounts::Neighbours(const NamespaceRef& from, size_t most, bool after) {
    platform::UniqueFd at = OpenNamespace(from);
    if (!at) return std::nullopt;
    std::vector<NamespaceRef> found;
    while (found.size() < most) {
        MountNamespaceInfo info;
        platform::UniqueFd next(::ioctl(at.Get(), after ? VELNOR_NS_MNT_GET_NEXT : VELNOR_NS_MNT_GET_PREV, &info));
        if (!next) break;
        if (std::optional<NamespaceRef> ref = Identify(next.Get(), 0)) found.push_back(*ref);
        at = std::move(next);
    }
    return found;
}

std::optional<std::vector<NamespaceRef>> ProcMounts::NamespacesAfter(const NamespaceRef& from, size_t most) {
    return Neighbours(from, most, true);
}

std::optional<std::vector<NamespaceRef>> ProcMounts::NamespacesBefore(const NamespaceRef& from, size_t most) {
    return Neighbours(from, most, false);
}

bool ProcMounts::Alive(const NamespaceRef& ns) { return bool(OpenNamespace(ns)); }

// ---- Mounts --------------------------------------------------------------------------------

bool ProcMounts::Follow(const NamespaceRef& ns, uint64_t share) {
    if (!has_.mountNotes) return false;
    auto group = groups_.find(share);
    if (group == groups_.end()) {
        platform::UniqueFd made(::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_MNT | FAN_CLOEXEC | FAN_NONBLOCK, 0));
        if (!made) return false;
        Watch(made.Get(), EPOLLIN | EPOLLONESHOT, share, false);
        group = groups_.emplace(share, std::move(made)).first;
    }
    const platform::UniqueFd fd = OpenNamespace(ns);
    return fd && ::fanotify_mark(group->second.Get(), FAN_MARK_ADD | FAN_MARK_MNTNS, FAN_MNT_ATTACH | FAN_MNT_DETACH,
                                 fd.Get(), nullptr) == 0;
}

std::vector<MountNote> ProcMounts::TakeNotes(uint64_t share, size_t most, bool* lost, bool* more) {
    std::vector<MountNote> notes;
    *lost = false;
    *more = false;
    auto group = groups_.find(share);
    if (group == groups_.end()) return notes;
    // Room for `most` notes (an event of its header and one record), so no more are read.
    std::vector<uint64_t> space((std::max<size_t>(most, 1) * (FAN_EVENT_METADATA_LEN + sizeof(MountInfoRecord))) / 8 + 1);
    const ssize_t got = ::read(group->second.Get(), space.data(), space.size() * 8);
    size_t events = 0;
    const auto* event = reinterpret_cast<const fanotify_event_metadata*>(space.data());
    for (ssize_t left = got; got > 0 && FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        ++events;
        if (event->mask & FAN_Q_OVERFLOW) {
            *lost = true;
            continue;
        }
        MountNote note;
        note.attached = (event->mask & FAN_MNT_ATTACH) != 0;
        note.detached = (event->mask & FAN_MNT_DETACH) != 0;
        // Its records, each checked against what is left of the event.
        size_t at = event->metadata_len;
        while (at + sizeof(fanotify_event_info_header) <= event->event_len) {
            const auto* record = reinterpret_cast<const fanotify_event_info_header*>(
                reinterpret_cast<const char*>(event) + at);
            if (record->len < sizeof *record || at + record->len > event->event_len) break;
            if (record->info_type == kInfoMount && record->len >= sizeof(MountInfoRecord)) {
                std::memcpy(&note.mount, reinterpret_cast<const char*>(record) + offsetof(MountInfoRecord, mount),
                            sizeof note.mount);
            }
            at += record->len;
        }
        if (note.mount != 0) notes.push_back(note);
    }
    *more = events >= most;
    return notes;
}

void ProcMounts::HearNotes(uint64_t share) {
    // Told when more come (at once if some came meanwhile).
    if (auto group = groups_.find(share); group != groups_.end())
        Watch(group->second.Get(), EPOLLIN | EPOLLONESHOT, share, true);
}

std::optional<std::vector<uint64_t>> ProcMounts::ListMounts(const NamespaceRef& ns) {
    if (!has_.listMounts) return std::nullopt;
    std::vector<uint64_t> ids;
    MountIdRequest request;
    request.mount = kListRoot;
    request.ns = ns.inode == ownInode_ ? ownId_ : ns.id;
    if (request.ns == 0) return std::nullopt;
    uint64_t page[4096];
    for (;;) {
        const long got = ::syscall(kListMount, &request, page, std::size(page), 0);
        if (got < 0) return std::nullopt;
        ids.insert(ids.end(), page, page + got);
        if (size_t(got) < std::size(page)) return ids;
        request.param = page[got - 1];
    }
}

std::optional<MountEntry> ProcMounts::Describe(const NamespaceRef& ns, uint64_t mount) {
    if (!has_.listMounts) return std::nullopt;
    MountIdRequest request;
    request.mount = mount;
    request.ns = ns.inode == ownInode_ ? ownId_ : ns.id;
    request.param = kStatMountBasic | kStatMountPoint | kStatMountType | kStatMountSubtype | kStatMountSource;
    std::vector<uint64_t> buffer(2048);
    const auto query = [&]() -> const StatMountBuffer* {
        for (;;) {
            if (::syscall(kStatMount, &request, buffer.data(), buffer.size() * 8, 0) == 0)
                return reinterpret_cast<const StatMountBuffer*>(buffer.data());
            if (errno != EOVERFLOW || buffer.size() >= (size_t(1) << 17)) return nullptr;
            buffer.resize(buffer.size() * 2);
        }
    };
    const StatMountBuffer* got = query();
    if (got == nullptr) return std::nullopt;
    // The strings follow the fixed part, each at its offset, within what the kernel wrote.
    constexpr size_t kStrings = 512;
    const auto text = [&](uint64_t flag, uint32_t offset) -> std::string {
        if ((got->mask & flag) == 0 || kStrings + offset >= got->size) return {};
        const char* start = reinterpret_cast<const char*>(buffer.data()) + kStrings + offset;
        return std::string(start, strnlen(start, got->size - kStrings - offset));
    };
    if ((got->mask & kStatMountPoint) == 0) return std::nullopt;
    MountEntry entry;
    entry.id = got->mntId;
    entry.parent = got->mntParentId;
    entry.point = text(kStatMountPoint, got->mntPoint);
    entry.type = text(kStatMountType, got->fsType);
    if (std::string subtype = text(kStatMountSubtype, got->fsSubtype); !subtype.empty()) entry.type += "." + subtype;
    entry.source = text(kStatMountSource, got->sbSource);
    if (entry.type == "overlay") {
        // Its layers, from its options.
        request.param = kStatMountOptions;
        if ((got = query()) != nullptr) entry.superOptions = text(kStatMountOptions, got->mntOpts);
    }
    return entry;
}

std::optional<std::string> ProcMounts::MountTable(const NamespaceRef& ns) {
    if (ns.inode == ownInode_) return ReadWhole(proc_.Get(), "self/mountinfo");
    if (ns.member <= 0 || NamespaceInodeOf(ns.member) != ns.inode) return std::nullopt;
    return ReadWhole(proc_.Get(), ProcPath(ns.member, "mountinfo"));
}

std::string ProcMounts::FileSystemTable() { return ReadWhole(proc_.Get(), "filesystems").value_or(""); }

// ---- Walks and marks -----------------------------------------------------------------------

int ProcMounts::Enter(const NamespaceRef& ns) {
    const uint64_t want = ns.inode == ownInode_ ? 0 : ns.inode;
    if (want == entered_ && root_) return 0;
    if (want == 0) {
        Rest();
    } else {
        const platform::UniqueFd fd = OpenNamespace(ns);
        if (!fd) return ESRCH;
        if (::setns(fd.Get(), CLONE_NEWNS) != 0) {
            const int rc = errno;
            Rest();
            return rc;
        }
        entered_ = want;
    }
    // Entering a namespace moves the thread to its root.
    root_.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    return root_ ? 0 : errno;
}

void ProcMounts::Rest() {
    if (entered_ != 0 && ownNs_) ::setns(ownNs_.Get(), CLONE_NEWNS);
    if (entered_ != 0) root_.Reset();
    entered_ = 0;
}

platform::UniqueFd ProcMounts::Walk(const NamespaceRef& ns, const std::string& path, bool mayWait, int* error) {
    if (int rc = Enter(ns); rc != 0) {
        *error = rc;
        return {};
    }
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    std::string inside = path;
    while (!inside.empty() && inside.front() == '/') inside.erase(0, 1);
    if (inside.empty()) inside = ".";
    for (int tries = 0;; ++tries) {
        const bool cached = cachedWalks_ && !mayWait;
        how.resolve = (how.resolve & ~uint64_t(RESOLVE_CACHED)) | (cached ? RESOLVE_CACHED : 0);
        platform::UniqueFd fd(int(::syscall(SYS_openat2, root_.Get(), inside.c_str(), &how, sizeof how)));
        if (fd) return fd;
        *error = errno;
        // A kernel without cached walks walks as before.
        if (cached && *error == EINVAL) {
            cachedWalks_ = false;
            continue;
        }
        // A cached walk also gives up when a mount changed while it went (a storm of them):
        // tried again a few times at once.
        if (!(cached && *error == EAGAIN && tries < 3)) return {};
    }
}

std::optional<bool> ProcMounts::OnOverlay(const NamespaceRef& ns, const std::string& path) {
    int error = 0;
    const platform::UniqueFd fd = Walk(ns, path, true, &error);
    struct statfs fs {};
    if (!fd || ::fstatfs(fd.Get(), &fs) != 0) return std::nullopt;
    return fs.f_type == kOverlayMagic;
}

bool ProcMounts::Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

int ProcMounts::Mark(const NamespaceRef& ns, const MountToMark& mount, std::string* note) {
    int error = 0;
    const platform::UniqueFd fd = Walk(ns, mount.point, mount.mayWait, &error);
    if (!fd) return error;
    // Only the very mount the tree named: the walk may have met another in its place.
    const unsigned want = has_.listMounts ? kStatxUniqueMountId : STATX_MNT_ID;
    struct statx st {};
    if (::statx(fd.Get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, want | STATX_TYPE, &st) != 0) return errno;
    if ((st.stx_mask & want) == 0 || st.stx_mnt_id != mount.id) return EXDEV;
    // An O_PATH descriptor is no file to mark by itself: a folder is named as "." from it,
    // anything else by its link in the daemon's own /proc (whichever namespace the thread
    // is in).
    if ((st.stx_mask & STATX_TYPE) != 0 && S_ISDIR(st.stx_mode))
        return queue_.MarkFileSystem(mount.group, fd.Get(), ".", note);
    const std::string link = "self/fd/" + std::to_string(fd.Get());
    return queue_.MarkFileSystem(mount.group, proc_.Get(), link.c_str(), note);
}

}  // namespace fsfilter
