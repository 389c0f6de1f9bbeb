#include "clean_marks.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace fsreader {

namespace {

bool Unchanged(MarkKernel& kernel, int fd, const FileFacts& facts) {
    const std::optional<FileFacts> now = kernel.Describe(fd);
    return now && now->key == facts.key && now->stamp == facts.stamp;
}

}  // namespace

CleanMarks::CleanMarks(MarkKernel& kernel, CleanMarksLimits limits) : kernel_(kernel), limits_(limits) {}

CleanMarks::~CleanMarks() { Flush(); }

bool CleanMarks::Judging(fsprotocol::Group group, int fd, const FileFacts& facts) {
    if (auto it = records_.find(facts.key); it != records_.end()) Drop(it);
    // A change could still carry these times, or the file can be written beneath its
    // overlay: nothing is kept whatever the verdict.
    if (!facts.settled || group != fsprotocol::Group::Main) return false;
    // Root's own writers are root's.
    if (platform::OnlyRootCanWrite(facts.owner, facts.mode)) return true;
    // From now until the verdict every open of the file waits for it, a writer's too; a
    // writer that has the file already could change what is judged, through a mapping,
    // without anything to show for it.
    return kernel_.WritersOf(fd) == platform::Writers::None;
}

bool CleanMarks::Mark(fsprotocol::Group group, int fd, const FileFacts& facts, bool unwritten) {
    bool marked = false;
    const std::optional<Pending> pending = Plan(group, fd, facts, unwritten, &marked);
    if (!pending) return marked;
    return Keep(*pending, fd, Place(*pending, fd, facts));
}

std::optional<CleanMarks::Pending> CleanMarks::Plan(fsprotocol::Group group, int fd,
                                                    const FileFacts& facts, bool unwritten,
                                                    bool* marked) {
    *marked = false;
    if (!kernel_.MarksMayStand()) {
        if (!records_.empty()) Flush();
        return std::nullopt;
    }
    if (auto it = records_.find(facts.key); it != records_.end()) {
        // The state recorded reached the reader again (its mark went): a lease still held
        // stands for it again.
        Record& record = it->second;
        if (record.stamp == facts.stamp && record.group == group && kernel_.MarkClean(group, record.lease.Get())) {
            *marked = true;
            return std::nullopt;
        }
        Drop(it);
    }
    if (!facts.settled || !unwritten || group != fsprotocol::Group::Main) return std::nullopt;
    if (records_.size() >= limits_.maxMarks) Flush();
    if (!RoomForLease(facts.owner)) return std::nullopt;
    ++placing_;
    ++leasesOf_[facts.owner];
    return Pending{group, facts.key, facts.stamp, facts.owner, drops_};
}

platform::UniqueFd CleanMarks::Place(const Pending& pending, int fd, const FileFacts& facts) {
    platform::UniqueFd lease = kernel_.MarkLeased(pending.group, fd);
    if (!lease) return {};
    // A write that came and went before the lease held changed the times (the stamp rule
    // keeps no record of a file whose change time could still be taken again).
    if (!Unchanged(kernel_, lease.Get(), facts)) {
        kernel_.UnmarkClean(pending.group, lease.Get());
        kernel_.EndLease(std::move(lease));
        return {};
    }
    return lease;
}

bool CleanMarks::Keep(const Pending& pending, int fd, platform::UniqueFd lease) {
    --placing_;
    const auto unplanned = [&] {
        if (auto it = leasesOf_.find(pending.owner); it != leasesOf_.end() && --it->second == 0) leasesOf_.erase(it);
    };
    if (!lease) {
        unplanned();
        return false;
    }
    // Anything that went meanwhile may have been this file's; a break that came before
    // the record stood found nothing to drop.
    if (drops_ != pending.drops || records_.count(pending.key) != 0 || !kernel_.LeaseHeld(lease.Get())) {
        kernel_.UnmarkClean(pending.group, fd);
        kernel_.EndLease(std::move(lease));
        unplanned();
        return false;
    }
    leases_[lease.Get()] = pending.key;
    owned_[pending.owner].push_back(pending.key);
    records_.emplace(pending.key, Record{pending.stamp, pending.group, std::move(lease), pending.owner});
    return true;
}

bool CleanMarks::RoomForLease(uint32_t owner) {
    if (leases_.size() + placing_ < limits_.maxLeases) return true;
    // Every lease is taken: the owners' shares decide, a newcomer counted among them.
    const size_t owners = leasesOf_.size() + (leasesOf_.count(owner) ? 0 : 1);
    const size_t share = std::max<size_t>(1, limits_.maxLeases / owners);
    // An owner below its share takes the oldest lease of the owner that holds the most; an
    // owner at its share gives up its own oldest, so that its files marked first do not
    // hold its leases for good while a file it opens often now is judged at every open.
    uint32_t giver = owner;
    auto mine = leasesOf_.find(owner);
    if (mine == leasesOf_.end() || mine->second < share) {
        size_t most = 0;
        for (const auto& [who, count] : leasesOf_) {
            if (count > most) giver = who, most = count;
        }
    }
    std::deque<FileKey>& oldest = owned_[giver];
    while (!oldest.empty()) {
        const FileKey key = oldest.front();
        oldest.pop_front();
        if (auto it = records_.find(key); it != records_.end() && it->second.owner == giver) {
            Drop(it);
            return true;
        }
    }
    // Its leases are all being placed still: nothing to take now.
    return false;
}

bool CleanMarks::IsClean(const FileKey& key, const Stamp& stamp) const {
    auto it = records_.find(key);
    return it != records_.end() && it->second.stamp == stamp;
}

void CleanMarks::Forget(int fd, const FileKey& key) {
    ++drops_;
    if (auto it = records_.find(key); it != records_.end()) Drop(it);
    // Whatever was recorded: no mark of the file may outlive this.
    for (fsprotocol::Group group : {fsprotocol::Group::Main, fsprotocol::Group::Overlay})
        kernel_.UnmarkClean(group, fd);
}

void CleanMarks::Flush() {
    ++drops_;
    kernel_.FlushCleanMarks();
    for (auto& [key, record] : records_) {
        kernel_.EndLease(std::move(record.lease));
        if (auto it = leasesOf_.find(record.owner); it != leasesOf_.end() && --it->second == 0) leasesOf_.erase(it);
    }
    records_.clear();
    leases_.clear();
    owned_.clear();
}

void CleanMarks::LeaseBroken(int lease) {
    auto held = leases_.find(lease);
    if (held == leases_.end()) return;
    auto it = records_.find(held->second);
    if (it != records_.end()) Drop(it);
}

void CleanMarks::LeasesLost() {
    std::vector<FileKey> leased;
    leased.reserve(leases_.size());
    for (const auto& [lease, key] : leases_) leased.push_back(key);
    for (const FileKey& key : leased) {
        if (auto it = records_.find(key); it != records_.end()) Drop(it);
    }
}

void CleanMarks::Drop(RecordIt it) {
    ++drops_;
    Record record = std::move(it->second);
    records_.erase(it);
    // Its key stays in the owner's list until that comes to it: found without a record
    // there, it is skipped. A list that grew far beyond its records is made again.
    const uint32_t owner = record.owner;
    auto count = leasesOf_.find(owner);
    if (count != leasesOf_.end() && --count->second == 0) {
        leasesOf_.erase(count);
        owned_.erase(owner);
    } else if (auto list = owned_.find(owner); list != owned_.end() && count != leasesOf_.end() &&
                                               list->second.size() > 2 * count->second + 64) {
        std::erase_if(list->second, [&](const FileKey& key) {
            auto found = records_.find(key);
            return found == records_.end() || found->second.owner != owner;
        });
    }
    // The mark first: a writer waits on the lease until it is given back.
    const int lease = record.lease.Get();
    kernel_.UnmarkClean(record.group, lease);
    leases_.erase(lease);
    kernel_.EndLease(std::move(record.lease));
}

}  // namespace fsreader
