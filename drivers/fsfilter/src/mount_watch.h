// Which file systems the daemon watches: the ones the watched folders lie on in its own
// mount namespace, and in every mount namespace those mounted at or below the watched
// folders ("/" by default: all of them), of every local type that holds files (each
// block-device file system, tmpfs, ramfs, ZFS and overlays), whatever names their source.
// FUSE and network file systems are not watched: a daemon that waits on a file server holds
// every open of the machine meanwhile.
//
// Each namespace's mounts are kept as a tree (mount_tree.h) and changed one mount at a
// time, never read whole again for one change:
// - where the kernel has mount notes (fanotify FAN_MNT_ATTACH/DETACH, Linux 6.15), a note
//   names the mount, which is described alone (statmount); a namespace is listed whole
//   (listmount) only when it is first seen and after the kernel lost notes;
// - elsewhere a namespace's list or table is compared with the tree, and only what differs
//   is described and marked: the daemon's own when its table tells of a change, the others
//   once a second (no notification tells of them without holding them alive).
// Namespaces are found as the kernel tells: where it lists namespaces by id (Linux 6.18),
// a look for namespaces newer than the newest known one follows every start of a process
// (the process connector) and, since nothing tells of a namespace made without one
// (unshare(2) or setns(2) in a running process), runs every 5 seconds as well; elsewhere
// each new process is looked at once and every process rarely. A namespace whose mounts all
// went (it ended) is forgotten.
//
// Bounds: the work a namespace causes (a note read, a mount listed, described, marked) is
// counted in steps, and each namespace and each owner of namespaces (the uid owning a
// namespace's user namespace; the daemon's own namespace counts apart) has a share of steps
// a second. Work beyond a share waits, others' goes on: one user's storm of mounts delays
// only that user's new mounts being marked.
//
// A mount is reached from its namespace's root by a walk that follows no link and crosses
// no mount whose lookups may wait on someone else (FUSE, network, automount); it is marked
// only when the walk reached that very mount.
//
// The system is behind a narrow interface (MountSystem; the real one is proc_mounts.h), so
// that the rules are tested without root, and times are passed in. One thread (the mount
// worker's).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fsprotocol/group.h"
#include "mount_tree.h"

namespace fsfilter {

using Clock = std::chrono::steady_clock;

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
    // A FUSE mount: its files come from a process, which may wait on anything.
    static bool IsFuse(std::string_view type);

  private:
    std::set<std::string, std::less<>> blockTypes_, otherTypes_;
};

// A mount namespace as the system names it.
struct NamespaceRef {
    uint64_t inode = 0;  // its inode: the watch's key (unique while it lives)
    uint64_t id = 0;     // the kernel's 64-bit id (0 where the kernel has none)
    uid_t owner = 0;     // the uid owning its user namespace
    pid_t member = 0;    // a process in it (0 when it was found by id)
};

// A mount to mark: `id` as its namespace's tree has it.
struct MountToMark {
    uint64_t id = 0;
    std::string point;
    fsprotocol::Group group = fsprotocol::Group::Main;
    // Tried before: the walk may wait for lookups the kernel has not cached (a first try
    // does not, lest a file server mounted on the way meanwhile hold the worker).
    bool mayWait = false;
};

// A change of one mount, as the kernel noted it.
struct MountNote {
    uint64_t mount = 0;
    bool attached = false, detached = false;  // both: moved
};

// What the running kernel offers.
struct MountFacilities {
    bool namespacesById = false;  // namespaces listed and opened again by id
    bool listMounts = false;      // listmount/statmount in any namespace, unique mount ids
    bool mountNotes = false;      // fanotify mount notes
    bool processEvents = false;   // the process connector tells of processes starting
};

class MountSystem {
  public:
    virtual ~MountSystem() = default;
    virtual MountFacilities Facilities() = 0;

    // The daemon's own namespace.
    virtual std::optional<NamespaceRef> OwnNamespace() = 0;
    // The inode of a process's namespace, read cheaply; nothing when it is gone.
    virtual std::optional<uint64_t> NamespaceInodeOf(pid_t pid) = 0;
    // A process's namespace, whole (its member that process); nothing when it is gone.
    virtual std::optional<NamespaceRef> NamespaceOf(pid_t pid) = 0;
    // The processes there are now.
    virtual std::vector<pid_t> Processes() = 0;
    // (namespacesById) At most `most` namespaces with ids after `from`'s (or before it), in
    // that order; nothing when `from` is gone.
    virtual std::optional<std::vector<NamespaceRef>> NamespacesAfter(const NamespaceRef& from, size_t most) = 0;
    virtual std::optional<std::vector<NamespaceRef>> NamespacesBefore(const NamespaceRef& from, size_t most) = 0;
    // Whether the namespace still lives (its member still in it, where it has one).
    virtual bool Alive(const NamespaceRef& ns) = 0;

    // (mountNotes) Asks for notes of the namespace's mounts, read with those of `share`;
    // false where the kernel refuses.
    virtual bool Follow(const NamespaceRef& ns, uint64_t share) = 0;
    // At most `most` notes of `share`'s namespaces, in order; *lost when the kernel dropped
    // some, *more when `most` came (more may wait).
    virtual std::vector<MountNote> TakeNotes(uint64_t share, size_t most, bool* lost, bool* more) = 0;
    // The next note of `share` is to be told (NotesCame) as it comes.
    virtual void HearNotes(uint64_t share) {}
    // (listMounts) The ids of the namespace's mounts; nothing when it is gone.
    virtual std::optional<std::vector<uint64_t>> ListMounts(const NamespaceRef& ns) = 0;
    // (listMounts) One mount; nothing when it is not in the namespace (any more).
    virtual std::optional<MountEntry> Describe(const NamespaceRef& ns, uint64_t mount) = 0;
    // The namespace's mount table (its member's /proc/PID/mountinfo); nothing when gone.
    virtual std::optional<std::string> MountTable(const NamespaceRef& ns) = 0;

    virtual std::string FileSystemTable() = 0;
    // Whether `path` of the namespace lies on an overlay; nothing when that cannot be told
    // without following a link.
    virtual std::optional<bool> OnOverlay(const NamespaceRef& ns, const std::string& path) = 0;
    // Whether `path` of the daemon's own namespace exists.
    virtual bool Exists(const std::string& path) = 0;
    // Marks a mount's file system: 0 or an errno value (EAGAIN: the walk would have had to
    // wait); *note says why only the mount itself could be marked.
    virtual int Mark(const NamespaceRef& ns, const MountToMark& mount, std::string* note) = 0;
    // A turn of work ended: what was held for it (a namespace entered) is let go.
    virtual void Rest() {}
    // The process connector may be heard again (after a pause the watch keeps).
    virtual void HearProcesses() {}
};

// How much mount work one namespace and one owner may cause, in steps a second (also the
// most that may be spent at once).
struct MountWorkShares {
    double namespaceSteps = 2000;
    double ownerSteps = 4000;
};

class MountWatch {
  public:
    // `folders`: what is watched (nothing when empty). `named`: the folders were named by
    // the settings or the command line, so that one whose own file system cannot be
    // watched is an error, and its own file system is watched whatever its type.
    MountWatch(MountSystem& system, std::vector<std::string> folders, bool named, MountWorkShares shares = {},
               std::function<void(const std::string&)> logOnce = {});

    bool Active() const { return !folders_.empty(); }
    // Marks the daemon's own namespace whole, at once, and takes in the other namespaces
    // there are (their work is left to Work). 0, or (named folders) an errno value with the
    // reason: EINVAL when the kernel has no permission events.
    int Start(Clock::time_point now, std::string* error);

    // What the kernel told: notes of `share`'s namespaces wait; the daemon's own table
    // changed (where there are no notes); processes started (`lost`: some were not told;
    // none: only threads started, which lead to a look all the same, since a thread may make
    // a namespace too and the connector is heard again only after a look).
    void NotesCame(uint64_t share);
    void OwnTableChanged();
    void ProcessesStarted(const std::vector<pid_t>& pids, bool lost);
    // The groups were made anew: every mount marked is to be marked again (as its share
    // allows), the others as they stand.
    void MarkAgain();

    // Does what is due, within the shares, at most `mostSteps` steps; returns when more
    // will be due (max(): nothing until told), `now` when the cap stopped it.
    Clock::time_point Work(Clock::time_point now, size_t mostSteps = 256);

    // The share of the daemon's own namespace.
    static constexpr uint64_t kOwnShare = ~uint64_t(0);

    // The namespaces known, and the mounts of one as the watch has them (for tests).
    size_t Namespaces() const { return namespaces_.size(); }
    const MountTree* TreeOf(uint64_t inode) const;

  private:
    // Steps a second, and what is left to spend now.
    struct Bucket {
        double rate = 0, left = 0;
        Clock::time_point at{};
        void Fill(Clock::time_point now);
        // When one step will be there (now when it is).
        Clock::time_point When(Clock::time_point now) const;
    };
    struct Namespace {
        NamespaceRef ref;
        uint64_t share = 0;
        bool followed = false;      // notes come for it
        bool own = false;
        bool uniqueIds = false;     // its tree holds listmount's ids
        bool resync = false;        // to be listed (or its table read) and compared
        std::string table;          // the table as last compared (tables only)
        std::deque<uint64_t> describe, evaluate;
        std::vector<uint64_t> retry;
        Clock::time_point retryAt = Clock::time_point::max();
        bool gone = false;
        MountTree tree;
        Bucket bucket;
    };
    struct Share {
        Bucket bucket;
        bool notes = false;          // notes wait, or came in a run: read on
        Clock::time_point readAt{};  // in a run, the next read
        std::vector<uint64_t> namespaces;
        uint64_t lastHit = 0;        // the namespace the last new mount was in
    };

    // Whether the namespace is known (not an ended one whose inode it has now).
    bool Known(const NamespaceRef& ref) const;
    Namespace* AddNamespace(const NamespaceRef& ref, Clock::time_point now);
    void DropNamespace(uint64_t inode);
    // The namespace ended: forgotten at the end of the turn.
    void Gone(Namespace& ns);
    void DropGone();
    Share& ShareOf(uint64_t key, Clock::time_point now);
    bool HasWork(const Namespace& ns, Clock::time_point now) const;
    void Wake(Namespace& ns) { active_.insert(ns.ref.inode); }
    // One unit of a namespace's work; the steps it took.
    size_t StepOf(Namespace& ns, Clock::time_point now);
    size_t Resync(Namespace& ns);
    // When the share's notes may be read (now when they may).
    Clock::time_point ReadableAt(Share& share, Clock::time_point now);
    size_t ReadNotes(uint64_t key, Share& share, Clock::time_point now);
    void Attached(Namespace& ns, MountEntry entry);
    void Detached(Namespace& ns, uint64_t mount);
    // Marks one mount when it is reachable, in scope and of a watched type; the steps it took.
    size_t Evaluate(Namespace& ns, uint64_t mount, Clock::time_point now);
    Clock::duration LookEvery() const;
    void Sweep(Clock::time_point now);
    void Look(Clock::time_point now);
    bool Spend(Namespace& ns, size_t steps);

    MountSystem& system_;
    std::vector<std::string> folders_;
    const bool named_;
    const MountWorkShares shares_;
    std::function<void(const std::string&)> logOnce_;
    MountFacilities has_;
    FileSystemTypes types_;
    uint64_t own_ = 0;
    std::map<uint64_t, Namespace> namespaces_;       // by inode
    std::map<uint64_t, Share> sharesByKey_;
    std::unordered_map<uint64_t, uint64_t> mountsIn_;  // unique mount id -> namespace inode
    std::unordered_map<pid_t, uint64_t> processes_;    // by processes: the last walk's
    std::vector<pid_t> startedPids_;                   // by processes: to be looked at once
    std::set<uint64_t> active_;                        // namespaces with work
    std::vector<uint64_t> gone_;
    // Errors of a named folder's own mount while Start marks (none after).
    std::string* startError_ = nullptr;
    int startFailure_ = 0;
    bool sweepWanted_ = false, lookSoon_ = false;
    Clock::time_point sweepAt_{}, nextLook_ = Clock::time_point::max(), nextTables_{};
};

}  // namespace fsfilter
