#include "clean_marks.h"

#include <utility>
#include <vector>

namespace fsfilter {

CleanMarks::CleanMarks(MarkKernel& kernel, CleanMarksLimits limits) : kernel_(kernel), limits_(limits) {}

CleanMarks::~CleanMarks() { Flush(); }

bool CleanMarks::Judging(Group group, int fd, const FileFacts& facts) {
    if (auto it = records_.find(facts.key); it != records_.end()) Drop(it, fd);
    // A change could still carry these times: nothing is kept whatever the verdict.
    if (!facts.settled) return false;
    if (platform::OnlyRootCanWrite(facts.owner, facts.mode)) return true;
    // From now until the verdict every open of the file waits for it, a writer's too; a
    // writer that has the file already could change what is judged, through a mapping,
    // without anything to show for it. An overlay's file can be written beneath it.
    return group == Group::Main && kernel_.WritersOf(fd) == platform::Writers::None;
}

bool CleanMarks::Mark(Group group, int fd, const FileFacts& facts, bool unwritten) {
    bool marked = false;
    const std::optional<Pending> pending = Plan(group, fd, facts, unwritten, &marked);
    if (!pending) return marked;
    return Keep(*pending, fd, Place(*pending, fd, facts));
}

std::optional<CleanMarks::Pending> CleanMarks::Plan(Group group, int fd, const FileFacts& facts, bool unwritten,
                                                     bool* marked) {
    *marked = false;
    if (auto it = records_.find(facts.key); it != records_.end()) {
        // The state recorded reached the daemon again (its mark went): a lease still held
        // stands for it as before.
        Record& record = it->second;
        if (record.stamp == facts.stamp && record.lease && record.group == group &&
            kernel_.MarkClean(group, record.lease.Get(), true)) {
            *marked = true;
            return std::nullopt;
        }
        Drop(it, fd);
    }
    if (!facts.settled || !unwritten) return std::nullopt;
    if (records_.size() >= limits_.maxMarks) Flush();
    if (platform::OnlyRootCanWrite(facts.owner, facts.mode)) return Pending{group, facts.key, facts.stamp, drops_};
    // An overlay's file can be written beneath it, where its lease sees nothing; no
    // descriptor left for one more lease: nothing is kept.
    if (group != Group::Main || leases_.size() >= limits_.maxLeases) return std::nullopt;
    Record record{facts.stamp, group, kernel_.MarkLeased(group, fd)};
    if (!record.lease) return std::nullopt;
    const int lease = record.lease.Get();
    if (!Unchanged(lease, facts)) {
        kernel_.UnmarkClean(group, lease);
        kernel_.EndLease(std::move(record.lease));
        return std::nullopt;
    }
    leases_[lease] = facts.key;
    records_.emplace(facts.key, std::move(record));
    *marked = true;
    return std::nullopt;
}

bool CleanMarks::Place(const Pending& pending, int fd, const FileFacts& facts) {
    // Writes drop this mark; a writer that opened the file before it was set would write
    // unseen through a mapping.
    if (!kernel_.MarkClean(pending.group, fd, false)) return false;
    if (kernel_.WritersOf(fd) != platform::Writers::None || !Unchanged(fd, facts)) {
        kernel_.UnmarkClean(pending.group, fd);
        return false;
    }
    return true;
}

bool CleanMarks::Keep(const Pending& pending, int fd, bool placed) {
    if (!placed) return false;
    if (drops_ != pending.drops) {
        kernel_.UnmarkClean(pending.group, fd);
        return false;
    }
    records_.emplace(pending.key, Record{pending.stamp, pending.group, {}});
    return true;
}

bool CleanMarks::IsClean(const FileKey& key, const Stamp& stamp) const {
    auto it = records_.find(key);
    return it != records_.end() && it->second.stamp == stamp;
}

void CleanMarks::Forget(int fd, const FileKey& key) {
    ++drops_;
    if (auto it = records_.find(key); it != records_.end()) Drop(it, fd);
    // Whatever was recorded: no mark of the file may outlive this.
    for (Group group : {Group::Main, Group::Overlay}) kernel_.UnmarkClean(group, fd);
}

void CleanMarks::Flush() {
    ++drops_;
    kernel_.FlushCleanMarks();
    for (auto& [key, record] : records_) {
        if (record.lease) kernel_.EndLease(std::move(record.lease));
    }
    records_.clear();
    leases_.clear();
}

void CleanMarks::LeaseBroken(int lease) {
    auto held = leases_.find(lease);
    if (held == leases_.end()) return;
    auto it = records_.find(held->second);
    if (it != records_.end()) Drop(it, lease);
}

void CleanMarks::LeasesLost() {
    std::vector<FileKey> leased;
    leased.reserve(leases_.size());
    for (const auto& [lease, key] : leases_) leased.push_back(key);
    for (const FileKey& key : leased) {
        if (auto it = records_.find(key); it != records_.end()) Drop(it, -1);
    }
}

void CleanMarks::Drop(RecordIt it, int fd) {
    ++drops_;
    Record record = std::move(it->second);
    records_.erase(it);
    if (!record.lease) {
        kernel_.UnmarkClean(record.group, fd);
        return;
    }
    // The mark first: a writer waits on the lease until it is given back.
    const int lease = record.lease.Get();
    kernel_.UnmarkClean(record.group, lease);
    leases_.erase(lease);
    kernel_.EndLease(std::move(record.lease));
}

bool CleanMarks::Unchanged(int fd, const FileFacts& facts) {
    const std::optional<FileFacts> now = kernel_.Describe(fd);
    return now && now->key == facts.key && now->stamp == facts.stamp;
}

}  // namespace fsfilter
