#include "mount_watch.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>

#include "folders.h"

namespace fsfilter {
namespace {

bool IsFuse(std::string_view type) { return type == "fuse" || type == "fuseblk" || type.starts_with("fuse."); }

// Lookups there may wait on a server or an automounter.
constexpr std::string_view kRemote[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ceph", "9p",
                                        "afs", "glusterfs", "virtiofs", "autofs", "coda",
                                        "lustre", "ncpfs", "davfs"};
// No device behind them, yet they hold files.
constexpr std::string_view kMemoryTypes[] = {"tmpfs", "ramfs", "zfs"};

// A look for namespaces that no notification tells of: the kernel tells nothing when a
// running process makes a namespace (unshare(2), setns(2)) without starting another
// process or program, and outside the machine's network namespace there is no process
// connector to tell of starts either. Where namespaces are listed by id the look costs a
// few system calls per batch of ids; a walk of every process (kernels without namespace
// ids) is dearer, and rarer while the connector tells of new processes.
constexpr auto kLook = std::chrono::seconds(5);
constexpr auto kLookByProcesses = std::chrono::seconds(30);
// Namespaces of which no note comes (kernels before 6.15): nothing tells of their mounts
// short of holding them alive (a table's poll does), so their tables are compared this
// often.
constexpr auto kUntoldTablesEvery = std::chrono::seconds(1);
// Starts of processes come in runs (a build, a login): a look for new namespaces follows
// the first at once, the next this long after it, taking in all that came meanwhile (the
// connector is not read in between), so a busy machine wakes the worker ten times a second
// at most.
constexpr auto kSweepPause = std::chrono::milliseconds(100);
// A walk that met a change under way (a mount gone or moved, a folder swapped for a link)
// is tried again after this.
constexpr auto kRetryAfter = std::chrono::seconds(1);
// Notes come in runs (a container starting, a storm): after a read that found some, the
// next waits this long, taking in all that came meanwhile, so that the worker wakes once
// a pause rather than once a mount. The first note after a quiet spell is read at once.
constexpr auto kNotesPause = std::chrono::milliseconds(20);
// Namespaces listed by one call, notes read by one, steps of one turn of model work.
constexpr size_t kNamespacesAtOnce = 64;
// The ids of namespaces come in batches of this many (the kernel's cookies).
constexpr uint64_t kIdBatch = 4096;
constexpr size_t kNotesAtOnce = 64;
constexpr size_t kHopsPerStep = 1024;
// Processes told that wait for their look; beyond, every process is looked at.
constexpr size_t kMostStartedPids = 4096;

bool ChangeUnderWay(int rc) {
    return rc == ENOENT || rc == ESTALE || rc == ELOOP || rc == EXDEV || rc == ENOTDIR || rc == EAGAIN ||
           rc == ESRCH;
}

}  // namespace

// ---- File system types ---------------------------------------------------------------------

void FileSystemTypes::Read(std::string_view table) {
    blockTypes_.clear();
    otherTypes_.clear();
    std::istringstream lines{std::string(table)};
    std::string line;
    while (std::getline(lines, line)) {
        // "nodev\ttmpfs" or "\text4": a type without "nodev" lives on a block device.
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string type = line.substr(tab + 1);
        if (type.empty()) continue;
        (line.compare(0, tab, "nodev") == 0 ? otherTypes_ : blockTypes_).insert(type);
    }
}

bool FileSystemTypes::Knows(std::string_view type) const {
    return blockTypes_.count(type) != 0 || otherTypes_.count(type) != 0;
}

FileSystemTypes::Kind FileSystemTypes::KindOf(std::string_view type) const {
    if (type == "overlay") return Kind::Overlay;
    if (IsFuse(type)) return Kind::NotWatched;
    for (std::string_view memory : kMemoryTypes) {
        if (type == memory) return Kind::Watched;
    }
    return blockTypes_.count(type) != 0 ? Kind::Watched : Kind::NotWatched;
}

bool FileSystemTypes::Walkable(std::string_view type) {
    if (IsFuse(type)) return false;
    for (std::string_view remote : kRemote) {
        if (type == remote) return false;
    }
    return true;
}

// ---- Shares --------------------------------------------------------------------------------

void MountWatch::Bucket::Fill(Clock::time_point now) {
    if (now > at) left = std::min(rate, left + rate * std::chrono::duration<double>(now - at).count());
    at = std::max(at, now);
}

Clock::time_point MountWatch::Bucket::When(Clock::time_point now) const {
    if (left >= 1 || rate <= 0) return now;
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((1 - left) / rate));
}

MountWatch::Share& MountWatch::ShareOf(uint64_t key, Clock::time_point now) {
    auto [it, made] = sharesByKey_.try_emplace(key);
    if (made) it->second.bucket = Bucket{shares_.ownerSteps, shares_.ownerSteps, now};
    return it->second;
}

bool MountWatch::Spend(Namespace& ns, size_t steps) {
    ns.bucket.left -= double(steps);
    sharesByKey_[ns.share].bucket.left -= double(steps);
    return true;
}

// ---- The watch -----------------------------------------------------------------------------

MountWatch::MountWatch(MountSystem& system, std::vector<std::string> folders, bool named, MountWorkShares shares,
                       std::function<void(const std::string&)> logOnce)
    : system_(system), folders_(std::move(folders)), named_(named), shares_(shares), logOnce_(std::move(logOnce)) {}

const MountTree* MountWatch::TreeOf(uint64_t inode) const {
    auto it = namespaces_.find(inode);
    return it == namespaces_.end() ? nullptr : &it->second.tree;
}

int MountWatch::Start(Clock::time_point now, std::string* error) {
    if (folders_.empty()) return 0;
    has_ = system_.Facilities();
    types_.Read(system_.FileSystemTable());
    if (named_) {
        for (const std::string& folder : folders_) {
            if (system_.Exists(folder)) continue;
            if (error) *error = "cannot watch " + folder + ": " + std::strerror(ENOENT);
            return ENOENT;
        }
    }
    const std::optional<NamespaceRef> own = system_.OwnNamespace();
    if (!own) {
        if (error) *error = "the daemon's mount namespace cannot be read";
        return EIO;
    }
    own_ = own->inode;
    Namespace& ns = *AddNamespace(*own, now);
    // The daemon's own namespace at once and whole: a named folder that cannot be watched
    // is the daemon's failure to start.
    startError_ = error;
    startFailure_ = 0;
    while (ns.resync || !ns.describe.empty() || !ns.evaluate.empty()) StepOf(ns, now);
    startError_ = nullptr;
    ns.bucket.left = ns.bucket.rate;
    if (ns.tree.Empty()) {
        if (error) *error = "the mount table cannot be read";
        return EIO;
    }
    if (startFailure_ != 0) return startFailure_;

    // The others, listed now and marked as their shares allow.
    if (has_.namespacesById) {
        for (const bool after : {false, true}) {
            NamespaceRef from = *own;
            for (;;) {
                const auto got = after ? system_.NamespacesAfter(from, kNamespacesAtOnce)
                                       : system_.NamespacesBefore(from, kNamespacesAtOnce);
                if (!got || got->empty()) break;
                for (const NamespaceRef& ref : *got) AddNamespace(ref, now);
                if (got->size() < kNamespacesAtOnce) break;
                from = got->back();
            }
        }
    } else {
        Look(now);
    }
    nextLook_ = now + LookEvery();
    nextTables_ = now + kUntoldTablesEvery;
    return 0;
}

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

bool MountWatch::HasWork(const Namespace& ns, Clock::time_point now) const {
    return !ns.gone && (ns.resync || !ns.describe.empty() || !ns.evaluate.empty() ||
                        (!ns.retry.empty() && now >= ns.retryAt));
}

Clock::time_point MountWatch::Work(Clock::time_point now, size_t mostSteps) {
    if (folders_.empty()) return Clock::time_point::max();
    if (now >= nextLook_ || lookSoon_) {
        Look(now);
        lookSoon_ = false;
        nextLook_ = now + LookEvery();
    }
    bool untold = false;
    for (auto& [inode, ns] : namespaces_) untold = untold || (!ns.followed && !ns.own);
    if (untold && now >= nextTables_) {
        for (auto& [inode, ns] : namespaces_) {
            if (ns.followed || ns.own) continue;
            ns.resync = true;
            Wake(ns);
        }
        nextTables_ = now + kUntoldTablesEvery;
    }
    if (sweepWanted_ && now >= sweepAt_) Sweep(now);

    Clock::time_point due = Clock::time_point::max();
    size_t steps = 0;
    // Round by round, one unit of work for each share with notes and each namespace with
    // work, as their shares allow: no namespace waits behind another's storm.
    for (bool progress = true; progress && steps < mostSteps;) {
        progress = false;
        for (auto& [key, share] : sharesByKey_) {
            if (!share.notes || share.readAt > now || ReadableAt(share, now) > now) continue;
            const size_t spent = ReadNotes(key, share, now);
            steps += spent;
            progress = progress || spent > 0;
        }
        const std::vector<uint64_t> turn(active_.begin(), active_.end());
        for (uint64_t inode : turn) {
            auto it = namespaces_.find(inode);
            if (it == namespaces_.end()) continue;
            Namespace& ns = it->second;
            if (!HasWork(ns, now)) {
                if (ns.gone || ns.retry.empty()) active_.erase(inode);
                continue;
            }
            Share& share = sharesByKey_[ns.share];
            ns.bucket.Fill(now);
            share.bucket.Fill(now);
            if (ns.bucket.left < 1 || share.bucket.left < 1) continue;
            const size_t spent = StepOf(ns, now);
            Spend(ns, spent);
            steps += spent;
            progress = true;
            if (steps >= mostSteps) break;
        }
        DropGone();
    }
    system_.Rest();
    if (steps >= mostSteps) return now;

    // What waits, and when it may go on.
    for (auto& [key, share] : sharesByKey_) {
        if (share.notes) due = std::min(due, std::max(share.readAt, ReadableAt(share, now)));
    }
    for (uint64_t inode : active_) {
        const Namespace& ns = namespaces_.at(inode);
        if (ns.resync || !ns.describe.empty() || !ns.evaluate.empty()) {
            due = std::min(due, std::max(ns.bucket.When(now), sharesByKey_.at(ns.share).bucket.When(now)));
        }
        if (!ns.retry.empty()) due = std::min(due, ns.retryAt);
    }
    if (sweepWanted_) due = std::min(due, std::max(now, sweepAt_));
    due = std::min(due, nextLook_);
    if (untold) due = std::min(due, nextTables_);
    return due;
}

size_t MountWatch::StepOf(Namespace& ns, Clock::time_point now) {
    if (ns.resync) {
        ns.resync = false;
        return Resync(ns);
    }
    if (!ns.describe.empty()) {
        const uint64_t id = ns.describe.front();
        ns.describe.pop_front();
        if (std::optional<MountEntry> entry = system_.Describe(ns.ref, id)) {
            Attached(ns, std::move(*entry));
        } else if (ns.tree.Find(id) != nullptr) {
            Detached(ns, id);  // gone meanwhile
        }
        return 1;
    }
    if (!ns.evaluate.empty()) {
        const uint64_t id = ns.evaluate.front();
        ns.evaluate.pop_front();
        return Evaluate(ns, id, now);
    }
    if (!ns.retry.empty() && now >= ns.retryAt) {
        for (uint64_t id : ns.retry) {
            if (ns.tree.Find(id) != nullptr) ns.evaluate.push_back(id);
        }
        ns.retry.clear();
        ns.retryAt = Clock::time_point::max();
    }
    return 0;
}

size_t MountWatch::Resync(Namespace& ns) {
    if (ns.uniqueIds) {
        const std::optional<std::vector<uint64_t>> ids = system_.ListMounts(ns.ref);
        if (!ids) {
            Gone(ns);
            return 1;
        }
        const std::set<uint64_t> listed(ids->begin(), ids->end());
        for (uint64_t id : ns.tree.Ids()) {
            if (listed.count(id) == 0) Detached(ns, id);
        }
        for (uint64_t id : *ids) {
            if (ns.tree.Find(id) == nullptr) ns.describe.push_back(id);
        }
        return 1;
    }
    // A table: compared line by line (its ids may be reused, so a line that changed is a
    // mount gone and another come).
    std::optional<std::string> table = system_.MountTable(ns.ref);
    if (!table) {
        // Its member left: the look at every process finds another, or none.
        lookSoon_ = !ns.own;
        return 1;
    }
    if (*table == ns.table) return 1;
    std::map<uint64_t, MountEntry> lines;
    for (MountEntry& entry : ParseMountInfo(*table)) lines[entry.id] = std::move(entry);
    for (uint64_t id : ns.tree.Ids()) {
        auto line = lines.find(id);
        if (line == lines.end() || !(line->second == *ns.tree.Find(id))) Detached(ns, id);
    }
    for (auto& [id, entry] : lines) {
        if (ns.tree.Find(id) == nullptr) Attached(ns, std::move(entry));
    }
    ns.table = std::move(*table);
    return 1;
}

void MountWatch::Attached(Namespace& ns, MountEntry entry) {
    const uint64_t id = entry.id;
    const MountEntry* known = ns.tree.Find(id);
    if (known != nullptr && *known == entry) return;
    // Moved: what it carries moved with it, and is described again.
    const bool moved = known != nullptr && (known->point != entry.point || known->parent != entry.parent);
    std::vector<uint64_t> carried;
    if (moved) carried = ns.tree.Carried(id);
    ns.tree.Put(std::move(entry));
    if (ns.uniqueIds) mountsIn_[id] = ns.ref.inode;
    ns.evaluate.push_back(id);
    for (uint64_t child : carried) ns.describe.push_back(child);
    Wake(ns);
}

void MountWatch::Detached(Namespace& ns, uint64_t mount) {
    const MountEntry* entry = ns.tree.Find(mount);
    if (entry == nullptr) return;
    const std::string point = entry->point;
    ns.tree.Remove(mount);
    if (ns.uniqueIds) mountsIn_.erase(mount);
    // What it hid may be within reach now.
    for (uint64_t id : ns.tree.AtOrBelow(point)) {
        if (ns.tree.StateOf(id) == MountTree::State::Hidden) {
            ns.tree.SetState(id, MountTree::State::New);
            ns.evaluate.push_back(id);
            Wake(ns);
        }
    }
}

Clock::time_point MountWatch::ReadableAt(Share& share, Clock::time_point now) {
    // Notes are read as the owner's share allows and, since a storm's come from one
    // namespace, as that of the namespace the last new mount was in does: its notes cannot
    // take the owner's whole share from the owner's other namespaces.
    share.bucket.Fill(now);
    Clock::time_point at = share.bucket.When(now);
    if (auto hit = namespaces_.find(share.lastHit); hit != namespaces_.end()) {
        hit->second.bucket.Fill(now);
        at = std::max(at, hit->second.bucket.When(now));
    }
    return at;
}

size_t MountWatch::ReadNotes(uint64_t key, Share& share, Clock::time_point now) {
    double room = share.bucket.left;
    if (auto hit = namespaces_.find(share.lastHit); hit != namespaces_.end()) room = std::min(room, hit->second.bucket.left);
    const size_t most = std::min(kNotesAtOnce, size_t(std::max(1.0, std::floor(room))));
    bool lost = false, more = false;
    const std::vector<MountNote> notes = system_.TakeNotes(key, most, &lost, &more);
    if (more || lost) {
        share.readAt = now;  // on, as the shares allow
    } else if (!notes.empty()) {
        share.readAt = now + kNotesPause;
    } else {
        // Quiet: told of the next note as it comes.
        share.notes = false;
        system_.HearNotes(key);
    }
    // A read of a batch; each mount described to find its namespace, one more.
    size_t steps = 1;
    if (lost) {
        // The kernel dropped notes: each namespace of the share is listed again.
        for (uint64_t inode : share.namespaces) {
            Namespace& ns = namespaces_.at(inode);
            ns.resync = true;
            Wake(ns);
        }
    }
    for (const MountNote& note : notes) {
        auto in = mountsIn_.find(note.mount);
        if (note.detached && in != mountsIn_.end()) {
            Namespace& ns = namespaces_.at(in->second);
            if (note.attached) {
                ns.describe.push_back(note.mount);  // moved
                Wake(ns);
                continue;
            }
            Detached(ns, note.mount);
            // A namespace ends with all its mounts detached.
            if (ns.tree.Empty() && ns.describe.empty() && !system_.Alive(ns.ref)) Gone(ns);
            continue;
        }
        if (!note.attached || in != mountsIn_.end()) continue;
        // A new mount names no namespace: the one the last new mount of the share was in
        // first (a storm comes from one), then the others.
        std::vector<uint64_t> candidates;
        if (share.lastHit != 0) candidates.push_back(share.lastHit);
        for (uint64_t inode : share.namespaces) {
            if (inode != share.lastHit) candidates.push_back(inode);
        }
        for (uint64_t inode : candidates) {
            Namespace& ns = namespaces_.at(inode);
            if (!ns.uniqueIds) continue;
            ++steps;
            ns.bucket.left -= 1;
            if (std::optional<MountEntry> entry = system_.Describe(ns.ref, note.mount)) {
                share.lastHit = inode;
                Attached(ns, std::move(*entry));
                break;
            }
        }
    }
    share.bucket.left -= double(steps);
    return steps;
}

size_t MountWatch::Evaluate(Namespace& ns, uint64_t mount, Clock::time_point now) {
    const MountEntry* found = ns.tree.Find(mount);
    if (found == nullptr) return 1;
    const MountEntry entry = *found;
    const bool retried = ns.tree.StateOf(mount) == MountTree::State::Failed;
    size_t steps = 1;
    const auto state = [&](MountTree::State s) {
        ns.tree.SetState(mount, s);
        return steps;
    };
    // A type the kernel learnt since (a module loaded) is looked up again.
    if (!types_.Knows(entry.type) && !IsFuse(entry.type)) {
        types_.Read(system_.FileSystemTable());
        ++steps;
    }
    const MountTree::Walk walk = ns.tree.WalkTo(entry.point);
    steps += walk.hops / kHopsPerStep;
    if (walk.on != mount) return state(MountTree::State::Hidden);
    const auto walkable = [&](const MountTree::Walk& w) {
        for (uint64_t crossed : w.crossed) {
            const MountEntry* on = ns.tree.Find(crossed);
            if (on == nullptr || !FileSystemTypes::Walkable(on->type)) return false;
        }
        return true;
    };
    if (!walkable(walk)) return state(MountTree::State::Hidden);

    // The file systems the folders lie on are those of the daemon's own namespace: in
    // another, a folder may well lie on the machine's root.
    bool folderMount = false;
    if (ns.own) {
        for (const std::string& folder : folders_) folderMount = folderMount || ns.tree.WalkTo(folder).on == mount;
    }
    bool inScope = folderMount;
    for (const std::string& folder : folders_) inScope = inScope || UnderFolder(entry.point, folder);
    if (!inScope) return state(MountTree::State::Passed);
    const FileSystemTypes::Kind kind = types_.KindOf(entry.type);
    // A named folder's own file system is watched whatever its type.
    if (kind == FileSystemTypes::Kind::NotWatched && !(named_ && folderMount)) return state(MountTree::State::Passed);
    MountToMark order{mount, entry.point, Group::Main, retried};
    // A walk that may wait goes only where the tree is up to date: a file server mounted on
    // the way would otherwise hold the worker, and its note may still wait behind others.
    if (retried && sharesByKey_[ns.share].notes) {
        ns.retry.push_back(mount);
        ns.retryAt = std::min(ns.retryAt, now + kRetryAfter);
        return state(MountTree::State::Failed);
    }
    if (kind == FileSystemTypes::Kind::Overlay) {
        // Reading an overlay's events opens the files beneath it: an overlay that lies on
        // another overlay (or cannot be told) is left to the marks beneath it.
        const std::vector<std::string> layers = OverlayLayers(entry.superOptions);
        bool beneath = layers.empty();
        for (const std::string& layer : layers) {
            if (beneath) break;
            const MountTree::Walk to = ns.tree.WalkTo(layer);
            const MountEntry* on = ns.tree.Find(to.on);
            ++steps;
            beneath = layer.find("/..") != std::string::npos || on == nullptr || !walkable(to) ||
                      !FileSystemTypes::Walkable(on->type) || types_.KindOf(on->type) == FileSystemTypes::Kind::Overlay ||
                      system_.OnOverlay(ns.ref, layer).value_or(true);
        }
        if (beneath) {
            if (logOnce_) logOnce_("the overlay " + entry.point + " is seen through the file systems beneath it only");
            return state(MountTree::State::Passed);
        }
        order.group = Group::Overlay;
    }
    std::string note;
    const int rc = system_.Mark(ns.ref, order, &note);
    ++steps;
    if (!note.empty() && logOnce_)
        logOnce_("the file system of " + entry.point + " " + note + ": only opens through this mount are seen");
    if (rc == 0) return state(MountTree::State::Marked);
    if (startError_ != nullptr && named_ && folderMount) {
        *startError_ = "cannot watch " + entry.point + ": " + std::strerror(rc);
        if (startFailure_ == 0) startFailure_ = rc;
        return state(MountTree::State::Failed);
    }
    if (ChangeUnderWay(rc)) {
        ns.retry.push_back(mount);
        ns.retryAt = std::min(ns.retryAt, now + kRetryAfter);
        Wake(ns);
    } else if (logOnce_) {
        logOnce_("cannot watch " + entry.point + ": " + std::strerror(rc));
    }
    return state(MountTree::State::Failed);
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
