// The scan client's side of the filter's main fanotify group, once the daemon leaves its
// opens to the client (command 4): the client's threads read the group themselves, and
// every open read is answered here, by the daemon's rules, with one wake-up of one thread
// after the kernel's. What needs no judging is answered while the batch is read (the
// client's and the daemon's own opens, files that are not regular, empty or too large,
// infected stamps, clean records); an open of a file being judged joins that judgement; the
// rest come back to be judged, each on the thread that calls Judge. Clean verdicts become
// the group's clean marks, held by read leases whose breaks one thread of the reader takes.
//
// An open whose judgement runs past the scan time-out goes on unjudged (Expire), once; its
// descriptor is closed only after every answer (the kernel finds an open by its number
// alone). Close() drops the group: nothing is answered after it, and the opens still held
// are the daemon's to let go once the connection ends.
//
// Threads: any number of readers and judges at once; Expire from any thread.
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

#include "fsfilter/protocol.h"
#include "platform/unique_fd.h"

namespace fsfilter {

struct OpenReaderOptions {
    // Processes whose opens go on at once: the reader's own, and the daemon's.
    std::vector<pid_t> passed;
    std::chrono::milliseconds scanTimeout{30000};
    size_t maxMarks = 65536;
    // Each lease holds one of the process's descriptors: a reader in a process that may open
    // more takes its share of them (LeaseShare). Beyond them a file others than root can
    // write is judged at every open.
    size_t maxLeases = 1024;
    // Opens held for a verdict at most, those that joined a judgement included (the daemon
    // bounds its own alike): one more goes on unjudged, said once through `log`, so that no
    // user's flood of opens of a slow file holds the reader's descriptors.
    size_t maxHeldOpens = 4096;
    // The numbers under which opens the daemon read still wait for its answers (command 4's
    // result): the kernel finds an open by its number alone, the earliest read first, so an
    // open read here under one of them waits, unlooked at, until NumberFree says the
    // daemon's is answered, or at the latest two scan time-outs and two seconds after the
    // reader was made (the daemon's own opens have gone on by then).
    std::vector<int> daemonNumbers;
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
    };

    // Takes the group. Null with the reason when the lease breaks' thread cannot start.
    static std::unique_ptr<OpenReader> Create(platform::UniqueFd group, OpenReaderOptions options,
                                              std::string* error);
    // Gives every lease back; opens still held go on (as after Close, the daemon's sweep).
    ~OpenReader();
    OpenReader(const OpenReader&) = delete;
    OpenReader& operator=(const OpenReader&) = delete;

    // The name of the file an open's descriptor is on, as this process's namespace shows
    // it; nothing when the kernel cannot give one.
    static std::optional<std::string> NameOf(int fd);

    // The group's descriptor to wait on (readable: opens came); closed by Close.
    int GroupFd() const;
    // Reads what the group holds without waiting, answers what needs no judging and adds
    // the opens to judge to *toJudge. An event read needs a descriptor of this process, and
    // the kernel refuses the open of one it cannot make: with too few left (a batch's worth)
    // nothing is read, NoRoom, and the caller hands the opens back to the daemon (by ending
    // its connection).
    enum class Drained { Nothing, Read, NoRoom };
    Drained Drain(std::vector<Open>* toJudge);
    // What the look for writers that follows a clean verdict's answer (the clean mark's own
    // checks) found: nobody else had the file open for writing and it had not changed, or
    // the opposite (or the mark could not be set); none is taken for other verdicts, for a
    // file that cannot be marked, or after the time-out or Close.
    enum class AfterAnswer { NotLooked, Unwritten, Written };
    // Judges one open on the calling thread through `decide` (given its descriptor), then
    // answers it and every open that joined it, and keeps the verdict. Nothing is answered
    // after the time-out (Expire did) or Close. `afterward` (when given) is told what the
    // look after the answer found, on this thread, with the lock let go and the descriptor
    // still open (-1 where Close took it).
    void Judge(const Open& open, const std::function<Verdict(int fd)>& decide,
               const std::function<void(int fd, AfterAnswer)>& afterward = {});
    // Judges the file `fd` is open on where no open of the group asked (a close scan, an
    // overlay's open): opens of the file read meanwhile join it and get its verdict, as
    // above; where the file is being judged already, that verdict is waited for (until its
    // time-out: unknown) and given instead, without a judgement of its own; so is a verdict
    // kept for the file as it is now. `status` (when given) receives the file's status as
    // the reader took it before `decide` is called (a zero mask: none could be taken).
    Verdict JudgeFile(int fd, const std::function<Verdict(int fd)>& decide, FileStatus* status = nullptr);
    // The daemon's open under `number` (one of the options' daemonNumbers) is answered:
    // an open read under that number is looked at now, as Drain would have, and added to
    // *toJudge when it needs judging.
    void NumberFree(int number, std::vector<Open>* toJudge);
    // When opens were last read (the epoch before any): close scans yield to them.
    Clock::time_point LastReadAt() const;
    // The opens whose judgement ran past the time-out go on, unjudged; so do those that
    // waited for a number of the daemon's that was never said to be free.
    void Expire(Clock::time_point now);
    // When Expire has something to do next (max: nothing is being judged).
    Clock::time_point NextDue() const;
    // The signature set changed: every clean mark and verdict kept goes; judgements begun
    // before keep nothing.
    void ForgetVerdicts();
    // Drops the group (and the marks' leases): no answer after this.
    void Close();

    struct Impl;

  private:
    explicit OpenReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace fsfilter
