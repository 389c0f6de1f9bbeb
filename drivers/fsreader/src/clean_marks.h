// The kernel's clean marks and the records that go with them: a file judged clean opens
// without leaving the kernel (an inode ignore mark of the main group) only while nobody can
// change it without the reader knowing.
//
// The marks are kept through writes: a write(2) alone would drop one, but a write through a
// shared writable mapping would not, and once the mapped page is dirty it does not even
// change the file's times;
// and who may write a file changes with a chown, a chmod or an ACL, which tell the group
// nothing. So every mark stands while the reader holds a read lease on the file, on a
// descriptor of its own: any open for writing and any truncate breaks the lease, whoever
// may write the file by then, and the break drops the mark and the record before the lease
// is given back and the writer goes on. Nobody may have been able to write the file since
// its judging began either (Judging), or the content judged may not be the content marked.
// When the kernel's queue of lease breaks overflows, every mark goes. A file whose lease
// cannot be had (a file system without leases, an overlay's file, which can be written
// beneath it unseen) keeps no mark and is judged at every open.
//
// The leases are shared among the files' owners: once they are all taken, an owner below
// its share (the leases over the owners that hold some, a newcomer counted) takes one from
// the owner that holds the most, whose file is then judged again at its next open; an
// owner at its share gives up its own oldest lease for the new one. So one user's many
// files cost that user alone, and the shares of users without files are free for the others.
//
// A clean record (the verdict for the file as it is now) lives exactly as long as its mark;
// a record of another state of the file is dropped with its mark as soon as it is seen.
//
// A mark stands only while the daemon would take the groups of a reader that went silent
// back before the kernel's lease-break time runs out (the break of a lease held by a stopped
// reader drops nothing): the kernel's setting is read when a mark is to be placed, and at a
// setting too short for that no mark is placed and those that stand go with their records.
//
// One object owns the marks, the leases and their breaks. The kernel is behind MarkKernel:
// the rules are tested without root. One thread at a time (the reader's lock), but for
// Place, which touches nothing of the object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "file_facts.h"
#include "platform/file_identity.h"
#include "platform/unique_fd.h"

namespace fsreader {

// The kernel below the clean marks: fanotify's inode ignore marks, who can write a file,
// and read leases.
class MarkKernel {
  public:
    virtual ~MarkKernel() = default;
    // The file `fd` is open on; nothing when it cannot be stat'ed.
    virtual std::optional<FileFacts> Describe(int fd) = 0;
    // Whether anyone could write the file `fd` (a read-only descriptor holding no lease) is
    // open on now (platform::WritersOf).
    virtual platform::Writers WritersOf(int fd) = 0;
    // The clean mark of the file `fd` is open on, kept until unmarked (writes do not drop
    // it: its lease's break does). False when the kernel refused it.
    virtual bool MarkClean(fsprotocol::Group group, int fd) = 0;
    // A mark held by a read lease: a descriptor of the reader's own on the file (sharing the
    // event's open file, which nobody else has), holding a read lease whose break is
    // reported under that descriptor's number, taken before the mark. Invalid, and no mark
    // left, when the kernel refused any of it (someone can write the file, a file system
    // without leases). A break may have come already: the caller looks (LeaseHeld) before
    // it keeps the mark.
    virtual platform::UniqueFd MarkLeased(fsprotocol::Group group, int fd) = 0;
    // Whether the lease held under `lease` is still the one taken (no break pending, the
    // break's signal to the thread named for it).
    virtual bool LeaseHeld(int lease) = 0;
    virtual void UnmarkClean(fsprotocol::Group group, int fd) = 0;
    // Gives the lease back and closes its descriptor: a writer waiting on its break goes on.
    virtual void EndLease(platform::UniqueFd lease) = 0;
    // Every clean mark of every group (the file systems' own marks stay).
    virtual void FlushCleanMarks() = 0;
    // Whether a mark may stand now: the daemon would take a silent reader's groups back,
    // and the marks with them, before the kernel gives a lease away (fsprotocol/silence.h).
    virtual bool MarksMayStand() = 0;
};

struct CleanMarksLimits {
    // Marks kept at most; one more and every mark goes.
    size_t maxMarks = 65536;
    // Descriptors held for leases (a share of the reader's descriptors); one more lease
    // and every mark goes, with its lease.
    size_t maxLeases = 4096;
};

class CleanMarks {
  public:
    CleanMarks(MarkKernel& kernel, CleanMarksLimits limits);
    // Gives every lease back; the marks go with the groups.
    ~CleanMarks();
    CleanMarks(const CleanMarks&) = delete;
    CleanMarks& operator=(const CleanMarks&) = delete;

    // The file `fd` (an event's descriptor, not yet handed to anyone) is open on, described
    // as `facts`, is about to be judged in `group`: any record of it is of another state of
    // it, and goes with its mark. True when a clean verdict may mark it: nobody can write
    // it now (a writer that comes later is seen), or only root can.
    bool Judging(fsprotocol::Group group, int fd, const FileFacts& facts);
    // The file `fd` is open on was judged clean as `facts` describe it; `unwritten`: what
    // Judging said (true where no content was judged). True when it is now marked and its
    // record kept; otherwise nothing of it is kept.
    bool Mark(fsprotocol::Group group, int fd, const FileFacts& facts, bool unwritten);
    // Mark in three steps, for a caller whose lock guards this object and who would rather
    // not hold it over the kernel's calls: Plan and Keep under that lock, Place without.
    // Plan gives nothing where nothing is to be marked, or where a lease still held marked
    // the file again at once (*marked: Mark's answer then).
    struct Pending {
        fsprotocol::Group group = fsprotocol::Group::Main;
        FileKey key;
        Stamp stamp;
        uint32_t owner = 0;
        uint64_t drops = 0;  // drops_ when planned
    };
    std::optional<Pending> Plan(fsprotocol::Group group, int fd, const FileFacts& facts,
                                bool unwritten, bool* marked);
    // The kernel's part: the lease and the mark, and the look that the file is still the
    // one judged; the lease (invalid: nothing placed). Touches nothing of this object.
    platform::UniqueFd Place(const Pending& pending, int fd, const FileFacts& facts);
    // Keeps the record of what Place did, unless any mark or record went meanwhile (it may
    // have been this file's) or the lease's break came already: then the mark goes too.
    bool Keep(const Pending& pending, int fd, platform::UniqueFd lease);
    // Whether a clean record stands for the file as `stamp` says it is.
    bool IsClean(const FileKey& key, const Stamp& stamp) const;
    // Judged infected (or otherwise not clean): its marks in every group and its record go.
    void Forget(int fd, const FileKey& key);
    // Every mark, lease and record.
    void Flush();

    // The lease held under the descriptor `lease` is being broken (a writer waits): its
    // mark and record go, then the lease. A number that holds no lease changes nothing.
    void LeaseBroken(int lease);
    // Breaks were lost (the kernel's signal queue was full): every mark goes.
    void LeasesLost();

    size_t Marks() const { return records_.size(); }
    size_t Leases() const { return leases_.size(); }

  private:
    struct Record {
        Stamp stamp;
        fsprotocol::Group group = fsprotocol::Group::Main;
        platform::UniqueFd lease;
        uint32_t owner = 0;
    };
    using RecordIt = std::unordered_map<FileKey, Record, FileKeyHash>::iterator;

    // The record goes, with its mark (reached through its lease) and its lease.
    void Drop(RecordIt it);
    // Room for one more lease of `owner`'s when every lease is taken: the oldest of the owner
    // that holds the most goes, or `owner`'s own oldest once it holds its share; false when
    // every lease is still being placed.
    bool RoomForLease(uint32_t owner);

    MarkKernel& kernel_;
    const CleanMarksLimits limits_;
    std::unordered_map<FileKey, Record, FileKeyHash> records_;
    std::unordered_map<int, FileKey> leases_;  // by the lease's descriptor
    // Each owner's leased files, oldest first (a dropped one is skipped when found).
    std::unordered_map<uint32_t, std::deque<FileKey>> owned_;
    std::unordered_map<uint32_t, size_t> leasesOf_;  // by owner: leases held or being placed
    size_t placing_ = 0;  // leases being placed (between Plan and Keep)
    uint64_t drops_ = 0;  // counts every time marks or records went
};

}  // namespace fsreader
