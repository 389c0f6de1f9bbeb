// The mount watch: its start, the turns of its work, and the judgement of each mount of a
// namespace (marked, left, or tried again).
#include "mount_watch.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>

#include "fsprotocol/folders.h"

namespace fsfilter {
namespace {

// Namespaces of which no note comes (kernels before 6.15): nothing tells of their mounts
// short of holding them alive (a table's poll does), so their tables are compared this
// often.
constexpr auto kUntoldTablesEvery = std::chrono::seconds(1);
// A walk that met a change under way (a mount gone or moved, a folder swapped for a link)
// is tried again after this.
constexpr auto kRetryAfter = std::chrono::seconds(1);
// Namespaces listed by one call; steps of one turn of model work.
constexpr size_t kNamespacesAtOnce = 64;
constexpr size_t kHopsPerStep = 1024;
bool ChangeUnderWay(int rc) {
    return rc == ENOENT || rc == ESTALE || rc == ELOOP || rc == EXDEV || rc == ENOTDIR || rc == EAGAIN ||
           rc == ESRCH;
}

}  // namespace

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

void MountWatch::MarkAgain() {
    for (auto& [inode, ns] : namespaces_) {
        for (uint64_t id : ns.tree.Ids()) {
            if (ns.tree.StateOf(id) != MountTree::State::Marked) continue;
            ns.tree.SetState(id, MountTree::State::New);
            ns.evaluate.push_back(id);
            Wake(ns);
        }
    }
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
    for (MountEntry& entry : platform::ParseMountInfo(*table)) lines[entry.id] = std::move(entry);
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
    if (!types_.Knows(entry.type) && !FileSystemTypes::IsFuse(entry.type)) {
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
    for (const std::string& folder : folders_)
        inScope = inScope || fsprotocol::UnderFolder(entry.point, folder);
    if (!inScope) return state(MountTree::State::Passed);
    const FileSystemTypes::Kind kind = types_.KindOf(entry.type);
    // A named folder's own file system is watched whatever its type.
    if (kind == FileSystemTypes::Kind::NotWatched && !(named_ && folderMount)) return state(MountTree::State::Passed);
    MountToMark order{mount, entry.point, fsprotocol::Group::Main, retried};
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
        order.group = fsprotocol::Group::Overlay;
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

}  // namespace fsfilter
