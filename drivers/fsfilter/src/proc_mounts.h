// The mount system of the running kernel, for the mount watch: namespaces listed and
// opened again by id (NS_MNT_GET_NEXT and namespace file handles, Linux 6.18), else found
// through processes (/proc); mounts listed and described one at a time (listmount and
// statmount, unique mount ids), else read from mount tables; fanotify's mount notes
// (Linux 6.15), one notification group per share of the watch, so that one owner's storm
// of notes never stands between another's and the daemon; the process connector's starts
// of processes; and the marks, through the fanotify queue, of mounts reached by a walk
// from their namespace's root.
//
// A walk enters the mount's namespace (setns(2) on the calling thread, which therefore must
// not share its file system context: the mount worker's thread unshares it), so it sees
// the namespace's own mounts, never another's through a process's root; Rest() comes back.
// No namespace is kept alive by the daemon: none is held between two turns of work.
//
// Threads: everything from one thread at a time (the mount worker's; Start's caller before
// the worker runs). The marks go through the queue's groups, which the kernel serialises.
#pragma once

#include <functional>
#include <map>

#include "fanotify_queue.h"
#include "mount_watch.h"
#include "platform/unique_fd.h"

namespace fsfilter {

class ProcMounts final : public MountSystem {
  public:
    explicit ProcMounts(FanotifyQueue& queue);
    ~ProcMounts() override;

    // Readable when the kernel told something; TakeTold says what.
    int ReadyFd() const { return poller_.Get(); }
    struct Told {
        std::vector<uint64_t> notes;   // the shares whose notes can be read
        std::vector<pid_t> processes;  // processes started or that started a program
        bool processesLost = false;    // some starts were not told
        bool heard = false;            // starts were read (of threads alone, perhaps)
        bool ownTable = false;         // the daemon's mount table changed
    };
    Told TakeTold();

    MountFacilities Facilities() override { return has_; }
    std::optional<NamespaceRef> OwnNamespace() override;
    std::optional<uint64_t> NamespaceInodeOf(pid_t pid) override;
    std::optional<NamespaceRef> NamespaceOf(pid_t pid) override;
    std::vector<pid_t> Processes() override;
    std::optional<std::vector<NamespaceRef>> NamespacesAfter(const NamespaceRef& from, size_t most) override;
    std::optional<std::vector<NamespaceRef>> NamespacesBefore(const NamespaceRef& from, size_t most) override;
    bool Alive(const NamespaceRef& ns) override;
    bool Follow(const NamespaceRef& ns, uint64_t share) override;
    std::vector<MountNote> TakeNotes(uint64_t share, size_t most, bool* lost, bool* more) override;
    void HearNotes(uint64_t share) override;
    std::optional<std::vector<uint64_t>> ListMounts(const NamespaceRef& ns) override;
    std::optional<MountEntry> Describe(const NamespaceRef& ns, uint64_t mount) override;
    std::optional<std::string> MountTable(const NamespaceRef& ns) override;
    std::string FileSystemTable() override;
    std::optional<bool> OnOverlay(const NamespaceRef& ns, const std::string& path) override;
    bool Exists(const std::string& path) override;
    int Mark(const NamespaceRef& ns, const MountToMark& mount, std::string* note) override;
    void Rest() override;
    void HearProcesses() override;

  private:
    // A descriptor of the namespace (by its id, else through its member), checked to be
    // that very namespace; empty when it is gone.
    platform::UniqueFd OpenNamespace(const NamespaceRef& ns);
    std::optional<NamespaceRef> Identify(int fd, pid_t member);
    std::optional<std::vector<NamespaceRef>> Neighbours(const NamespaceRef& from, size_t most, bool after);
    // The calling thread in the namespace, with its root at hand: 0 or an errno value
    // (ESRCH: the namespace is gone).
    int Enter(const NamespaceRef& ns);
    // What `path` of the namespace names, as an O_PATH descriptor, walked from its root
    // without following any link; `mayWait`: the walk may wait for lookups that are not
    // cached (otherwise EAGAIN).
    platform::UniqueFd Walk(const NamespaceRef& ns, const std::string& path, bool mayWait, int* error);
    void Watch(int fd, uint32_t events, uint64_t tag, bool change);

    FanotifyQueue& queue_;
    MountFacilities has_;
    platform::UniqueFd poller_, proc_, ownNs_, ownTable_, connector_;
    uint64_t ownInode_ = 0, ownId_ = 0;
    std::map<uint64_t, platform::UniqueFd> groups_;  // mount notes, by share
    uint64_t entered_ = 0;                           // the namespace entered (0: none)
    platform::UniqueFd root_;                        // the root of the namespace the thread is in
    bool cachedWalks_ = true;                        // the kernel has RESOLVE_CACHED
};

}  // namespace fsfilter
