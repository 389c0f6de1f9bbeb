// The scan client's side of the filter's opens, once the daemon has handed its fanotify
// groups over (command 4, docs/file-filter.md "Who reads the opens"): the opens of the
// watched file systems (Group::Main) and the overlays' opens (Group::Overlay). From then on
// the daemon reads none of them, and every open of those groups is answered here, with one
// wake-up of one thread after the kernel's. This is the one first look at an open:
//
// - the reader's own opens and the daemon's go on at once (an open the reader waited for
//   on its own thread would never be answered);
// - a file that is not regular or is empty goes on (an empty file is mostly opened to be
//   written: no mark either); one of 0xB00000 bytes (11 MiB) and more goes on, marked
//   clean where a mark may stand;
// - an open of a file being judged joins that judgement and gets its verdict;
// - a file remembered infected as it is now (its stamp: change and modification times and
//   size) is refused; one whose clean mark went while its record stands is marked again
//   and goes on;
// - every other open comes back from Drain to be judged, on the thread that calls Judge.
//
// Verdicts. Clean: the opens go on, then the file is marked (clean_marks.h: a mark stands
// only while a read lease of this reader's holds, so that any later open for writing drops
// it before the writer goes on). Infected: the opens are refused and the file's marks and
// record go; the stamp is remembered unless the file changed while it was judged (a
// verdict that may be stale is never turned into an allow: the opens are refused and the
// next open judges the file again). Unknown: the opens go on and nothing is kept. What
// was remembered is forgotten when the rules or the signature set that made it change
// (ForgetVerdicts).
//
// Bounds. At most maxHeldOpens opens wait for a verdict here (those that joined a
// judgement included); past that nothing more is read (Drain says Full) and the rest wait
// in the kernel, which holds a permission event until it is answered, until room comes
// back (RoomFd). An event read needs a descriptor of this process, and the kernel refuses
// an open it cannot make one for: with fewer than a batch's worth left nothing is read
// (NoRoom), and the caller hands the opens back to the daemon by ending its connection.
//
// Time-out. An open whose judgement runs past the scan time-out goes on unjudged (Expire),
// once, and each such pass is logged with the file and the process. Its descriptor is
// closed only after every answer (the kernel finds an open by its number alone, whoever
// read it).
//
// Ownership of the numbers. The kernel finds an open by its number in the reading process
// alone: nobody else answers the groups while a reader has them, and when its connection
// ends, however it ended, the daemon lets every open still read under a number below the
// reader's descriptor limit go and flushes the groups' clean marks (their leases went with
// the reader). Close() drops the groups: nothing is answered or marked after it.
//
// Threads: any number of readers and judges at once; Expire from any thread. The lease
// breaks are taken by one thread of the reader's own.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fsfilter/group.h"
#include "fsfilter/protocol.h"
#include "platform/unique_fd.h"

namespace fsfilter {

struct OpenReaderOptions {
    // Processes whose opens go on at once: the reader's own, and the daemon's.
    std::vector<pid_t> passed;
    std::chrono::milliseconds scanTimeout{30000};
    size_t maxMarks = 65536;
    // Each lease holds one of the process's descriptors: a reader in a process that may open
    // more takes its share of them (LeaseShare). At this bound, as at the marks', every mark
    // goes with its lease, and the files opened from then on are marked anew.
    size_t maxLeases = 1024;
    // Opens held for a verdict at most, those that joined a judgement included: past them
    // nothing more is read until room comes back.
    size_t maxHeldOpens = 4096;
    std::function<void(const std::string&)> log;
};

// The clean marks' leases kept by a process that may open `descriptors` in all: a quarter
// of them, and no more than its marks.
size_t LeaseShare(size_t descriptors, size_t maxMarks);

// A file's status as the reader took it, and the real-time clock read just before: a
// change made after that moment could still carry the times the status shows.
struct FileStatus {
    struct statx status {};
    timespec takenAt{};
};

class OpenReader {
  public:
    using Clock = std::chrono::steady_clock;
    // An open to judge: its descriptor stays the reader's; its status as the reader
    // looked at it, for the judge, which need not ask again.
    struct Open {
        uint64_t id = 0;
        int fd = -1;
        pid_t pid = 0;
        FileStatus status;
        Group group = Group::Main;
    };

    // Takes the groups (`overlays` may be invalid: no overlay is watched). Null with the
    // reason when the lease breaks' thread cannot start.
    static std::unique_ptr<OpenReader> Create(platform::UniqueFd opens, platform::UniqueFd overlays,
                                              OpenReaderOptions options, std::string* error);
    // Gives every lease back; opens still held go on (as after Close, the daemon's sweep).
    ~OpenReader();
    OpenReader(const OpenReader&) = delete;
    OpenReader& operator=(const OpenReader&) = delete;

    // The name of the file an open's descriptor is on, as this process's namespace shows
    // it; nothing when the kernel cannot give one.
    static std::optional<std::string> NameOf(int fd);

    // A group's descriptor to wait on (readable: opens came); -1 for an overlays' group
    // that was not handed over. Closed by Close.
    int GroupFd(Group group) const;
    // Reads what `group` holds without waiting, answers what needs no judging and adds the
    // opens to judge to *toJudge. Full: as many opens wait as may, nothing more was read:
    // wait for RoomFd before reading again (the group stays readable meanwhile). NoRoom: too
    // few descriptors are left to read with (above).
    enum class Drained { Nothing, Read, Full, NoRoom };
    Drained Drain(Group group, std::vector<Open>* toJudge);
    // Readable once opens may be read again after a Full (the held ones fell to half the
    // bound); read it empty before waiting again.
    int RoomFd() const;

    // What became of an open: allowed or refused by its verdict; went on unjudged after the
    // time-out; or not answered here at all (the reader was closed first: the daemon's
    // sweep lets it go).
    enum class Answered { Allowed, Refused, WentOn, NotAnswered };
    // What the look for writers that follows a clean verdict's answer (the clean mark's own
    // checks) found: nobody else had the file open for writing and it had not changed, or
    // the opposite (or the mark could not be set); none is taken for other verdicts, for a
    // file that cannot be marked, or after the time-out or Close.
    enum class AfterAnswer { NotLooked, Unwritten, Written };
    // Judges one open on the calling thread through `decide` (given its descriptor), then
    // answers it and every open that joined it, and keeps the verdict; returns what was
    // answered. `afterward` (when given) is told what the look after the answer found, on
    // this thread, with the lock let go and the descriptor still open (-1 where Close took
    // it).
    Answered Judge(const Open& open, const std::function<Verdict(int fd)>& decide,
                   const std::function<void(int fd, AfterAnswer)>& afterward = {});
    // Judges the file `fd` is open on where no open asked (a close scan): opens of the file
    // read meanwhile join it and get its verdict, as above; where the file is being judged
    // already, that verdict is waited for (until its time-out: unknown) and given instead,
    // without a judgement of its own; so is a verdict kept for the file as it is now.
    // `status` (when given) receives the file's status as the reader took it before
    // `decide` is called (a zero mask: none could be taken).
    Verdict JudgeFile(int fd, const std::function<Verdict(int fd)>& decide, FileStatus* status = nullptr);
    // When opens were last read (the epoch before any): close scans yield to them.
    Clock::time_point LastReadAt() const;
    // The opens whose judgement ran past the time-out go on, unjudged (each logged).
    void Expire(Clock::time_point now);
    // When Expire has something to do next (max: nothing is being judged).
    Clock::time_point NextDue() const;
    // The signature set or the rules changed: every clean mark and verdict kept goes;
    // judgements begun before keep nothing.
    void ForgetVerdicts();
    // Drops the groups (and the marks' leases): no answer after this.
    void Close();

    struct Impl;

  private:
    explicit OpenReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace fsfilter
