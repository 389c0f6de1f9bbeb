// Finding the mount namespaces to watch: the looks for new ones, the starts of processes that
// lead to a look, and the namespaces gone.
#include "mount_watch.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>

#include "fsprotocol/folders.h"

namespace fsfilter {
namespace {

// A look for namespaces that no notification tells of: the kernel tells nothing when a
// running process makes a namespace (unshare(2), setns(2)) without starting another
// process or program, and outside the machine's network namespace there is no process
// connector to tell of starts either. Where namespaces are listed by id the look costs a
// few system calls per batch of ids; a walk of every process (kernels without namespace
// ids) is dearer, and rarer while the connector tells of new processes.
constexpr auto kLook = std::chrono::seconds(5);
constexpr auto kLookByProcesses = std::chrono::seconds(30);
// Starts of processes come in runs (a build, a login): a look for new namespaces follows
// the first at once, the next this long after it, taking in all that came meanwhile (the
// connector is not read in between), so a busy machine wakes the worker ten times a second
// at most.
constexpr auto kSweepPause = std::chrono::milliseconds(100);
// Namespaces listed by one call.
constexpr size_t kNamespacesAtOnce = 64;
// The ids of namespaces come in batches of this many (the kernel's cookies).
constexpr uint64_t kIdBatch = 4096;
// Processes told that wait for their look; beyond, every process is looked at.
constexpr size_t kMostStartedPids = 4096;

}  // namespace

bool MountWatch::Known(const NamespaceRef& ref) const {
    auto it = namespaces_.find(ref.inode);
    return it != namespaces_.end() && (ref.id == 0 || it->second.ref.id == 0 || it->second.ref.id == ref.id);
}

MountWatch::Namespace* MountWatch::AddNamespace(const NamespaceRef& ref, Clock::time_point now) {
    // An inode is the namespace's while it lives: a new one may have it once it ended.
    if (!Known(ref)) DropNamespace(ref.inode);
    auto [it, made] = namespaces_.try_emplace(ref.inode);
    Namespace& ns = it->second;
    if (!made) return &ns;
    ns.ref = ref;
    ns.own = ref.inode == own_;
    ns.share = ns.own ? kOwnShare : uint64_t(ref.owner);
    ns.uniqueIds = has_.listMounts && (ref.id != 0 || ns.own);
    ns.bucket = Bucket{shares_.namespaceSteps, shares_.namespaceSteps, now};
    ShareOf(ns.share, now).namespaces.push_back(ref.inode);
    // Told of its mounts first, then listed: no mount falls in between.
    if (has_.mountNotes) {
        ns.followed = system_.Follow(ref, ns.share);
        Spend(ns, 1);
    }
    ns.resync = true;
    Wake(ns);
    return &ns;
}

void MountWatch::DropNamespace(uint64_t inode) {
    auto it = namespaces_.find(inode);
    if (it == namespaces_.end() || inode == own_) return;
    Namespace& ns = it->second;
    if (ns.uniqueIds) {
        for (uint64_t id : ns.tree.Ids()) mountsIn_.erase(id);
    }
    if (auto share = sharesByKey_.find(ns.share); share != sharesByKey_.end()) {
        auto& list = share->second.namespaces;
        list.erase(std::remove(list.begin(), list.end(), inode), list.end());
        if (share->second.lastHit == inode) share->second.lastHit = 0;
    }
    active_.erase(inode);
    namespaces_.erase(it);
}

Clock::duration MountWatch::LookEvery() const {
    return !has_.namespacesById && has_.processEvents ? Clock::duration(kLookByProcesses) : Clock::duration(kLook);
}

void MountWatch::Gone(Namespace& ns) {
    if (ns.own || ns.gone) return;
    ns.gone = true;
    gone_.push_back(ns.ref.inode);
}

void MountWatch::DropGone() {
    std::vector<uint64_t> gone;
    gone.swap(gone_);
    for (uint64_t inode : gone) {
        // (Its inode may be a new namespace's by now.)
        if (auto it = namespaces_.find(inode); it != namespaces_.end() && it->second.gone) DropNamespace(inode);
    }
}

void MountWatch::NotesCame(uint64_t share) {
    if (auto it = sharesByKey_.find(share); it != sharesByKey_.end()) it->second.notes = true;
}

void MountWatch::OwnTableChanged() {
    if (auto own = namespaces_.find(own_); own != namespaces_.end()) {
        own->second.resync = true;
        Wake(own->second);
    }
}

void MountWatch::ProcessesStarted(const std::vector<pid_t>& pids, bool lost) {
    if (folders_.empty()) return;
    sweepWanted_ = true;
    if (has_.namespacesById) return;
    // By processes: each new one looked at once (the one that makes a namespace mostly
    // starts a program in it, which is told too); a loss means every process.
    if (lost || startedPids_.size() + pids.size() > kMostStartedPids) {
        startedPids_.clear();
        lookSoon_ = true;
        return;
    }
    startedPids_.insert(startedPids_.end(), pids.begin(), pids.end());
}

void MountWatch::Sweep(Clock::time_point now) {
    sweepWanted_ = false;
    sweepAt_ = now + kSweepPause;
    // Told again from now on (the connector is not read during the pause).
    system_.HearProcesses();
    if (has_.namespacesById) {
        // The kernel hands namespace ids out in batches, one batch to each processor at a
        // time (the ids a batch holds rise as they are handed out), so a new namespace
        // lies after the newest known one of some batch: the look goes on from the newest
        // known, living one of each batch, from one to the next while they are new. (A
        // batch whose known ones all ended is reached from the batch below.)
        // Copies, not the namespaces themselves: a namespace found on the way may take the
        // inode of a known one that ended, which drops that one.
        std::map<uint64_t, std::vector<NamespaceRef>> batches;
        for (const auto& [inode, ns] : namespaces_) {
            if (ns.ref.id != 0) batches[ns.ref.id / kIdBatch].push_back(ns.ref);
        }
        size_t found = 0;
        for (auto& [batch, known] : batches) {
            std::sort(known.begin(), known.end(), [](const NamespaceRef& a, const NamespaceRef& b) { return a.id > b.id; });
            for (const NamespaceRef& from : known) {
                std::optional<std::vector<NamespaceRef>> got;
                NamespaceRef at = from;
                // On while what follows is new.
                while ((got = system_.NamespacesAfter(at, 1)) && !got->empty() && !Known(got->front()) &&
                       found < kNamespacesAtOnce) {
                    at = got->front();
                    AddNamespace(at, now);
                    ++found;
                }
                if (got) break;  // a living one: the batch is looked at
            }
            if (found >= kNamespacesAtOnce) {
                sweepWanted_ = true;  // the rest at the next look
                break;
            }
        }
        return;
    }
    std::vector<pid_t> pids;
    pids.swap(startedPids_);
    for (pid_t pid : pids) {
        const std::optional<uint64_t> inode = system_.NamespaceInodeOf(pid);
        if (!inode || namespaces_.count(*inode) != 0) continue;
        if (const std::optional<NamespaceRef> ref = system_.NamespaceOf(pid)) AddNamespace(*ref, now);
    }
}

void MountWatch::Look(Clock::time_point now) {
    if (has_.namespacesById) {
        Sweep(now);
        return;
    }
    // Every process: new namespaces, and a member for each known one whose member left.
    std::unordered_map<pid_t, uint64_t> seen;
    std::unordered_map<uint64_t, pid_t> memberOf;
    for (pid_t pid : system_.Processes()) {
        if (const std::optional<uint64_t> inode = system_.NamespaceInodeOf(pid)) {
            seen.emplace(pid, *inode);
            memberOf.emplace(*inode, pid);
        }
    }
    processes_.swap(seen);
    for (auto& [inode, ns] : namespaces_) {
        if (ns.own) continue;
        auto member = memberOf.find(inode);
        if (member == memberOf.end()) {
            Gone(ns);
        } else if (processes_.count(ns.ref.member) == 0 || processes_.at(ns.ref.member) != inode) {
            ns.ref.member = member->second;
        }
    }
    DropGone();
    for (const auto& [inode, pid] : memberOf) {
        if (namespaces_.count(inode) != 0) continue;
        if (const std::optional<NamespaceRef> ref = system_.NamespaceOf(pid)) AddNamespace(*ref, now);
    }
}

}  // namespace fsfilter
