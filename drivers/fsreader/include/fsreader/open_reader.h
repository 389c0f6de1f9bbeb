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
// - an open of a file being judged, or waiting to be, joins that judgement and gets its
//   verdict; an open of another user's that joins a judgement still waiting puts it in that
//   user's turn too (Drain gives it once more, under that user), and whichever turn comes
//   first takes it (Take of the others finds it taken and gives nothing to judge);
// - a file remembered infected as it is now (its stamp: change and modification times and
//   size) is refused; one whose clean mark went while its record stands is marked again
//   and goes on;
// - every other open comes back from Drain to be judged.
//
// One open's path reads downward, each step handing its result to the next and none calling
// back: Drain reads the opens and gives those to judge; Take takes one's judgement and gives
// the descriptor to judge (or nothing, where another turn took it or its opens all went
// on); the caller judges the file on that descriptor itself, on its own thread; Answer,
// given the verdict, answers every open that waits for it, keeps it (the clean mark, or the
// infected stamp) and tells what became of the opens, for the caller's report. A judgement
// taken and never answered is answered Unknown as its Judging goes: no open waits for a
// verdict nobody will give.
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
// Bounds. The kernel holds the opens of all users in one queue, read in order: an open is
// reached only by reading those before it, so one user's opens beyond any bound would keep
// every other user's open unread. The reader therefore reads whatever comes while its
// descriptors allow (each open read holds one): at most maxHeldOpens descriptors of opens
// (by default what the process's descriptor limit leaves beside the clean marks' leases
// and a reserve: HeldShare). Past that nothing more is read (Drain says Full) and the rest
// wait in the kernel, which holds a permission event until it is answered, until room
// comes back (RoomFd); but where one of this process's own threads waits in the kernel for
// an open of its own, a read past the bound (Drain's pastBound, after OwnOpenWaits) reaches
// it: this process's opens are answered before any bound, queue or turn. With fewer
// descriptors left than a batch needs while it holds none, nothing is read (NoRoom), and
// the caller hands the opens back to the daemon by ending its connection.
//
// Time-out. Each open waits for its verdict at most the scan time-out from its own arrival:
// then it goes on unjudged (Expire), once, and each such pass is logged with the file and
// the process, within a budget of lines a minute for each user (the rest counted), so that
// one user's passes never hide another's. A judgement whose opens all went on is judged no
// more unless it is under way; one under way stays the file's judgement, which its later
// opens join (each in its own turn, with its own time-out) rather than starting it again. A
// verdict that comes after one of its opens went on answers those still waiting and is kept
// where it refuses: an infected verdict is remembered for the file as it was judged (the
// next open is refused at once), but a clean one marks only a file nobody but root can
// write (an open that went on may have been a writer's, and a shared mapping changes a file
// without a time to show for it), and a verdict that may be stale is never turned into an
// allow. Descriptors are closed only after their answers (the kernel finds an open by its
// number alone, whoever read it).
//
// Ownership of the numbers. The kernel finds an open by its number in the reading process
// alone: nobody else answers the groups while a reader has them. Close() answers every open
// the reader holds (they go on unjudged, counted in the log) and then drops the groups:
// nothing is answered or marked after it. When the connection ends the daemon retires the
// groups: every open still read goes on by the numbers of the reader's descriptors, the
// groups lose every mark and fresh ones go to the next reader, and a silent reader's leases
// are given back by the daemon. So an answer the kernel no longer takes (the open is not
// pending: the daemon let it go first) is neither counted nor logged as this reader's.
//
// The kernel is behind a narrow interface (src/group_kernel.h): fanotify's groups in the
// service, an in-memory one in the reader's tests, so that these rules are tested without
// root.
//
// Threads: any number of readers and judges at once; Expire from any thread. The lease
// breaks are taken by one thread of the reader's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fsprotocol/group.h"
#include "fsprotocol/protocol.h"
#include "fsreader/file_status.h"
#include "platform/unique_fd.h"

namespace fsreader {

class GroupKernel;

struct OpenReaderOptions {
    // Processes whose opens go on at once: the reader's own, and the daemon's.
    std::vector<pid_t> passed;
    std::chrono::milliseconds scanTimeout{30000};
    size_t maxMarks = 65536;
    // Each lease holds one of the process's descriptors: a reader in a process that may open
    // more takes its share of them (LeaseShare). At this bound, as at the marks', every mark
    // goes with its lease, and the files opened from then on are marked anew.
    size_t maxLeases = 1024;
    // Descriptors of opens held at most (those that joined a judgement included): past them
    // nothing more is read until room comes back. 0: HeldShare of the process's limit.
    size_t maxHeldOpens = 0;
    std::function<void(const std::string&)> log;
};

// The clean marks' leases kept by a process that may open `descriptors` in all: a quarter
// of them, and no more than its marks.
size_t LeaseShare(size_t descriptors, size_t maxMarks);
// The opens held at most by a process that may open `descriptors` in all and keeps `leases`
// of them for the marks: the rest, less an eighth kept for the process's other work.
size_t HeldShare(size_t descriptors, size_t leases);

class OpenReader {
  public:
    using Clock = std::chrono::steady_clock;
    // An open to judge: its descriptor stays the reader's; its status as the reader
    // looked at it, for the judge, which need not ask again.
    struct Open {
        uint64_t id = 0;
        int fd = -1;
        pid_t pid = 0;
        uid_t user = 0;  // whose turn it waits in
        FileStatus status;
        fsprotocol::Group group = fsprotocol::Group::Main;
    };

    // Takes the groups handed over by the daemon (`overlays` may be invalid: no overlay is
    // watched). Null with the reason when the reader cannot make its own wake-ups; a reader
    // that is told of no lease break takes no lease and marks no file.
    static std::unique_ptr<OpenReader> Create(platform::UniqueFd opens, platform::UniqueFd overlays,
                                              OpenReaderOptions options, std::string* error);
    // The same over any kernel (group_kernel.h), which the reader owns from then on.
    static std::unique_ptr<OpenReader> Create(std::unique_ptr<GroupKernel> kernel, OpenReaderOptions options,
                                              std::string* error);
    // Closes (Close) and gives every lease back.
    ~OpenReader();
    OpenReader(const OpenReader&) = delete;
    OpenReader& operator=(const OpenReader&) = delete;

    // The name of the file an open's descriptor is on, as this process's namespace shows
    // it; nothing when the kernel cannot give one.
    static std::optional<std::string> NameOf(int fd);

    // A group's descriptor to wait on (readable: opens came); -1 for an overlays' group
    // that was not handed over. Closed by Close.
    int GroupFd(fsprotocol::Group group) const;
    // Reads what `group` holds without waiting, answers what needs no judging and adds the
    // opens to judge to *toJudge (a judgement another user's open joined comes once more,
    // in that user's name). Full: as many opens wait as may, nothing more was read: wait for
    // RoomFd before reading again (the group stays readable meanwhile). NoRoom: too few
    // descriptors are left to read with (above). `pastBound`: one batch is read even when
    // Full (descriptors allowing), to reach an open of this process's own.
    enum class Drained { Nothing, Read, Full, NoRoom };
    Drained Drain(fsprotocol::Group group, std::vector<Open>* toJudge, bool pastBound = false);
    // Whether a thread of this process waits in the kernel for an answer to an open of its
    // own (its open waits in a fanotify group): read from /proc, for a reader that is Full.
    static bool OwnOpenWaits();
    // Readable once opens may be read again after a Full (the held ones fell to half the
    // bound); read it empty before waiting again.
    int RoomFd() const;

    // What became of the opens a judgement was for: allowed or refused by its verdict; went
    // on unjudged after their time-outs (or were let go by the daemon); or not answered here
    // at all (the reader was closed first).
    enum class Answered { Allowed, Refused, WentOn, NotAnswered };
    // What the look for writers that follows a clean verdict's answer (the clean mark's own
    // checks) found: nobody else had the file open for writing and it had not changed, or
    // the opposite (or the mark could not be set); none is taken for other verdicts, for a
    // file that cannot be marked, or after the time-out or Close.
    enum class AfterAnswer { NotLooked, Unwritten, Written };

    // A judgement the calling thread took (Take, TakeFile): the file is judged on Fd(), and
    // the verdict goes to Answer, once. Going unanswered, it is answered Unknown: its opens
    // go on and nothing is kept. The reader outlives it.
    class Judging {
      public:
        Judging(Judging&& other) noexcept;
        Judging& operator=(Judging&& other) noexcept;
        ~Judging();
        // The descriptor to judge, open until Answer.
        int Fd() const { return fd_; }

      private:
        friend class OpenReader;
        Judging(OpenReader* reader, uint64_t id, int fd) : reader_(reader), id_(id), fd_(fd) {}
        OpenReader* reader_ = nullptr;  // null once answered
        uint64_t id_ = 0;
        int fd_ = -1;
    };
    // What Answer did: what became of the judgement's opens, and what the look for writers
    // after a clean verdict's answer found. It holds the descriptor judged open until it
    // goes, for a look of the caller's own through it after the answer.
    class Concluded {
      public:
        Answered answered = Answered::NotAnswered;
        AfterAnswer looked = AfterAnswer::NotLooked;
        // The descriptor judged (-1: a close scan's, which the caller holds itself).
        int Fd() const { return held_ ? held_->Get() : -1; }

      private:
        friend class OpenReader;
        std::shared_ptr<platform::UniqueFd> held_;
    };

    // Takes the judgement `open` stands for, to be judged on the calling thread; nothing
    // where another turn took it, every open of it went on before this turn came, or the
    // reader is closed.
    std::optional<Judging> Take(const Open& open);
    // A close scan's look at the file `fd` is open on, where no open asked. `status` (when
    // given) receives the file's status as the reader took it (a zero mask: none could be
    // taken). Opens of the file read meanwhile join its judgement and get its verdict, as
    // above.
    struct FileTurn {
        // Whether the caller is to judge the file (on `fd`): not where a verdict is kept for
        // the file as it is now, nor where a judgement of it is under way (its verdict is
        // waited for, at most the scan time-out, and taken instead).
        bool judge = false;
        // Where the reader keeps the verdict: the judgement to Answer (a new one, or one of
        // the file that waited for its turn); nothing for a file the reader cannot keep a
        // verdict of (not regular, or the reader is closed).
        std::optional<Judging> judging;
    };
    FileTurn TakeFile(int fd, FileStatus* status = nullptr);
    // The verdict of a judgement taken: every open that waits for it is answered, and the
    // verdict is kept (Clean: the file is marked once the opens went on; Infected: its
    // stamp is remembered), unless a rule or the signature set changed meanwhile; after one
    // of its opens went on unjudged, a clean verdict is kept only for a file nobody but root
    // can write.
    Concluded Answer(Judging judging, fsprotocol::Verdict verdict);

    // When opens were last read (the epoch before any): close scans yield to them.
    Clock::time_point LastReadAt() const;
    // The opens that waited the scan time-out go on, unjudged (each logged).
    void Expire(Clock::time_point now);
    // When Expire has something to do next (max: nothing is being judged).
    Clock::time_point NextDue() const;
    // The signature set or the rules changed: every clean mark and verdict kept goes;
    // judgements begun before keep nothing.
    void ForgetVerdicts();
    // Answers every open held (they go on unjudged; counted in the log), then drops the
    // groups (and the marks' leases): no answer after this.
    void Close();

    struct Impl;

  private:
    explicit OpenReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace fsreader
