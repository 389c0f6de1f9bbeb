// Which file systems the daemon watches: the ones the watched folders lie on in its own
// mount namespace, and in every mount namespace those mounted at or below the watched
// folders ("/" by default: all of them), of every local type that holds
// files (each block-device file system, tmpfs, ramfs, ZFS and overlays), whatever names
// their source. FUSE and network file systems are not watched: a daemon that waits on a
// file server holds every open of the machine meanwhile.
//
// New mount namespaces (a container, `unshare -m`) are found among the processes by a look
// once a second: at new processes, each looked at twice (a process that leaves its parent's
// namespace does so as it starts), and every thirtieth look at every process; new mounts of
// a known namespace as the kernel
// tells of them: the daemon's own through its mount table's poll, the others through
// fanotify's mount notifications where the kernel has them, else by reading their tables at
// each look. A table that did not change since it was last read marks nothing.
//
// A mount is reached through a process of its namespace (/proc/PID/root), by a walk that
// follows no link and crosses no mount whose lookups may wait on someone else (FUSE,
// network, automount); it is marked only when the walk reached that very mount.
//
// The system is behind a narrow interface (MountSystem; the real one is proc_mounts.h), so
// that the rules are tested without root. One thread (the daemon's loop).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel_queue.h"

namespace fsfilter {

// One line of a mount table (/proc/PID/mountinfo).
struct MountEntry {
    uint32_t id = 0, parent = 0;
    std::string point;         // unescaped
    std::string type;
    std::string source;
    std::string superOptions;  // as written (escaped)
};
std::vector<MountEntry> ParseMountInfo(std::string_view text);
// The layer folders of an overlay's super options (lowerdir, upperdir, the "+=" forms,
// datadir), unescaped; empty when none can be read.
std::vector<std::string> OverlayLayers(std::string_view superOptions);

// The file system types of the kernel (/proc/filesystems) and what the daemon makes of one.
class FileSystemTypes {
  public:
    enum class Kind { Watched, Overlay, NotWatched };
    void Read(std::string_view table);
    bool Knows(std::string_view type) const;
    Kind KindOf(std::string_view type) const;
    // A path walk may cross a mount of this type without waiting on anyone but the kernel
    // and its disks.
    static bool Walkable(std::string_view type);

  private:
    std::set<std::string, std::less<>> blockTypes_, otherTypes_;
};

// A mount to mark, as its namespace's table names it.
struct MountToMark {
    pid_t member = 0;  // a process of its namespace
    uint32_t id = 0;
    std::string point;
    Group group = Group::Main;
};

class MountSystem {
  public:
    virtual ~MountSystem() = default;
    // The processes there are now.
    virtual std::vector<pid_t> Processes() = 0;
    // The mount namespace of a process (the namespace's inode); nothing when it is gone.
    virtual std::optional<uint64_t> NamespaceOf(pid_t pid) = 0;
    // The mount table of a process's namespace as it sees it; nothing when it is gone.
    virtual std::optional<std::string> MountTable(pid_t member) = 0;
    virtual std::string FileSystemTable() = 0;
    // Whether `path` of member's namespace lies on an overlay; nothing when that cannot be
    // told without following a link.
    virtual std::optional<bool> OnOverlay(pid_t member, const std::string& path) = 0;
    // Whether `path` of the daemon's own namespace exists.
    virtual bool Exists(const std::string& path) = 0;
    // Marks a mount's file system: 0 or an errno value; *note says why only the mount
    // itself could be marked.
    virtual int Mark(const MountToMark& mount, std::string* note) = 0;
    // Asks the kernel to tell of mounts in member's namespace; false where it cannot.
    virtual bool FollowNamespace(pid_t member) = 0;
};

class MountWatch {
  public:
    // `folders`: what is watched (nothing when empty). `named`: the folders were named by
    // the settings or the command line, so that one whose own file system cannot be
    // watched is an error, and its own file system is watched whatever its type.
    MountWatch(MountSystem& system, pid_t self, std::vector<std::string> folders, bool named,
               std::function<void(const std::string&)> logOnce = {});

    bool Active() const { return !folders_.empty(); }
    // Marks what the namespaces have now. 0, or (named folders) an errno value with the
    // reason: EINVAL when the kernel has no permission events.
    int Start(std::string* error);
    // The daemon's own mount table changed.
    void OwnTableChanged();
    // The kernel told of mounts in the namespaces it follows.
    void FollowedTablesChanged();
    // The look once a second; `everyProcess`: at every process, not only new ones.
    void Look(bool everyProcess);

  private:
    struct Namespace {
        pid_t member = 0;
        std::string table;      // as last marked
        bool followed = false;  // the kernel tells of its mounts
    };
    // Reads a namespace's table and marks what changed; false when it has no process left.
    bool Refresh(uint64_t id, Namespace& ns);
    // Marks the table's watched mounts; the first error of a named folder's own mount (0
    // when none), the others said once. *retry: something to try again at the next look.
    int MarkTable(pid_t member, std::string_view table, std::string* error, bool* retry);
    void AddNamespace(uint64_t id, pid_t member);

    MountSystem& system_;
    const pid_t self_;
    std::vector<std::string> folders_;
    const bool named_;
    std::function<void(const std::string&)> logOnce_;
    FileSystemTypes types_;
    uint64_t own_ = 0;
    struct Process {
        uint64_t ns = 0;
        bool confirmed = false;  // looked at again since it was first seen
    };
    std::unordered_map<pid_t, Process> processes_;
    std::map<uint64_t, Namespace> namespaces_;
};

}  // namespace fsfilter
