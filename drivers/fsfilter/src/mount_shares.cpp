// The mount watch's shares: each owner's rate of work on its namespaces, and the notes read by
// it.
#include "mount_watch.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>

#include "fsprotocol/folders.h"

namespace fsfilter {
namespace {

// Notes come in runs (a container starting, a storm): after a read that found some, the
// next waits this long, taking in all that came meanwhile, so that the worker wakes once
// a pause rather than once a mount. The first note after a quiet spell is read at once.
constexpr auto kNotesPause = std::chrono::milliseconds(20);
// Notes read by one call.
constexpr size_t kNotesAtOnce = 64;

}  // namespace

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

}  // namespace fsfilter
