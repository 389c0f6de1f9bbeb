// The real-time client of the file filter (vfsflt): it reads and judges every open of the
// watched file systems itself. Once connected to the filter's scan and abort ports, it asks
// for the filter's fanotify groups (command 4): the opens, the closes of written files and
// the overlays' opens; the filter reads none of them from then on, and takes them back
// when the connection ends, or when the client answers none of its probes for the scan
// time-out. A filter that refuses, or does not answer within 2 seconds (or the command
// time-out, when longer), is connected to again after the back-off: until the client reads
// them, the filter lets every open go unjudged.
//
// Four workers judge: idle workers wait on the opens' group themselves, the kernel waking
// one at a time (EPOLLEXCLUSIVE), and the one woken reads all the group holds, answers
// what needs no judging (fsreader::OpenReader, the one first look, in drivers/fsreader) and
// takes the next open to judge itself; opens read but not taken wait in a queue served round robin
// by the opener's user, and no user's opens take more than two of the four workers at once, so that
// one user's flood of opens, or of slow files, delays only that user's own; an open that joins
// another user's waiting judgement has it judged in its own turn. The queue holds what the reader
// holds (maxHeldOpens: as many as the descriptors allow, since the kernel's one queue of opens is
// read in order); past it nothing more is read and the rest wait in the kernel, never unjudged, but
// for the service's own opens, which the spare thread reads on to reach. While every worker judges,
// a spare thread reads the group (the decision's own opens, of a database say, go on at once) and
// lets go the opens that waited the scan time-out, each from its own arrival (logged, each with its
// file and process, within a budget of lines for each user). Each judgement's engine scan stops at
// its deadline (the scan time-out from its start), and no judgement holds its worker past it (and a
// quarter second), nor past a tenth of a second while every worker judges: the spare thread leaves
// its thread to finish it alone, still in its user's share, and starts a new worker in its place
// (32 such at most; past them the wait for the engine is stopped instead). A thread of its own reads the
// overlays' opens (making one's descriptor opens the file beneath, which the main group sees from
// this client), another the closes of written files, judged paced behind the opens
// (fsreader::CloseReader); a fourth listens on the abort port for the filter's unloading
// and answers its probes at once, doing nothing else, at the workers' priority. Short of
// descriptors to read with while it holds no open, the client ends its connection and the
// filter reads the opens again until it comes back. A connection that ends answers every
// open its reader holds first.
//
// An open's path reads downward, on the worker that took it: the reader gives the open
// (fsreader::OpenReader::Take: its judgement, unless another turn took it), the decision is
// asked on the file's descriptor (never its name again, so a file swapped in under the name
// meanwhile is not what gets the verdict) and gives the verdict, the reader answers every
// open waiting for it and keeps it (OpenReader::Answer) and tells what became of the open,
// and what the decision left for later (recording a detection) is told that, on a thread of
// its own (a worker runs its own only while 64 wait already), so that a detection's
// database work holds no worker that another user's open needs. A close goes the same way
// on the closes' thread, its report on that thread.
//
// The filter's unloading or its disappearance stops only this client: it reconnects with
// a back-off (doubling from minBackoff to maxBackoff), or at once when told that the filter
// is back (ConnectNow), and the service runs on. Every wait for the filter is bounded.
//
// Threads: Start, Stop and the destructor from one owning thread; Reconnect, ConnectNow,
// ForgetVerdicts and Connected from any thread. The decision runs on the worker threads (four,
// and those left to finish a judgement alone: two of each user's at most) and the closes'
// thread, and what it leaves for later on those and the reports' thread. It honours the
// request's bounds: its wait for the engine ends when their stop is asked (the client asks it
// as it stops). Reading the opens, the client sets a
// handler for the lease breaks' signals where none is set (a break may reach another
// thread for a moment).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fsreader/open_reader.h"
#include "fsprotocol/protocol.h"
#include "velnor/judging/file_judge.h"
#include "velnor/judging/file_name.h"

namespace Velnor::Realtime {

// One file the filter asks about.
struct FileScanRequest {
    int fd = -1;                 // read-only descriptor of the file, valid during the call
    Judging::FileName path;      // its name when the open was seen, or read on request; empty: none
    uint32_t processId = 0;      // the process that opened or closed it
    bool cleanup = false;        // asked at the close of a modified file
    // Its status as the reader took it, when the reader did (valid during the call).
    const fsreader::FileStatus* status = nullptr;
    // A clean verdict's answer is followed by a look for writers, told to the decision's
    // record (FileDecision::toConfirm).
    bool looksForWritersAfter = false;
    // The engine scan's bounds: stopped at the scan time-out from the judging's start; the
    // wait for it ends where the client stops it (an open's: a worker held past its bounds
    // is handed off instead) or, for a close, shortly after that deadline.
    Judging::ScanBounds bounds;
};

// What became of the open a decision was for: allowed or refused by its verdict, gone on
// unjudged (its judgement ran past the scan time-out, or the connection ended first), or
// none (a close scan).
enum class OpenAnswer { None, Allowed, Refused, WentOn };

// The decision on one file: its verdict, and what is done once the open has its answer
// (work that must not hold the open, such as recording a detection), told that answer.
struct FileDecision {
    fsprotocol::Verdict verdict = fsprotocol::Verdict::Unknown;
    std::function<void(OpenAnswer)> then;
    std::optional<Judging::RecordToConfirm> toConfirm;  // a record kept before that look
};

struct FileFilterClientOptions {
    // The five connection paths: program folder, data folder, two excluded folders and an
    // excluded file. None may be empty: an empty folder would turn scanning off.
    std::array<std::u16string, 5> paths;
    // The decision on a file.
    std::function<FileDecision(const FileScanRequest&)> decide;
    // Where status and failure lines go (the service log when empty: nothing).
    std::function<void(std::string_view)> log;
    // Told each time the client connects (true: the opens' hand-over settled) or its
    // connection ends (false), on the client's own thread.
    std::function<void(bool connected)> connectionChanged;
    std::chrono::milliseconds minBackoff{500};
    std::chrono::milliseconds maxBackoff{30000};
    // How long a command waits for the filter's answer.
    std::chrono::milliseconds commandTimeout{10000};
    // Opens held for a verdict at most: past them the rest wait in the kernel. 0: what the
    // process's descriptor limit allows (fsreader::HeldShare).
    size_t maxHeldOpens = 0;
};

class FileFilterClient {
  public:
    explicit FileFilterClient(FileFilterClientOptions options);
    ~FileFilterClient();  // Stop()
    FileFilterClient(const FileFilterClient&) = delete;
    FileFilterClient& operator=(const FileFilterClient&) = delete;

    // Starts connecting (and keeps reconnecting) on a thread of its own.
    void Start();
    // Disconnects and ends every thread of the client.
    void Stop();
    // Drops the connection and connects again at once (the filter then lets the opens that
    // wait go on).
    void Reconnect();
    // The filter has (re)started: a client waiting to connect again tries at once, with its
    // back-off back at the start. A connected client keeps its connection.
    void ConnectNow();
    // The signature set or the rules that made the verdicts kept changed: every verdict
    // kept and every clean mark goes; the opens that wait keep waiting for their verdicts.
    // Not connected, nothing is kept anyway.
    void ForgetVerdicts();
    // True while the client reads the opens.
    bool Connected() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

// The paths of the scan connection for a service whose program lives in `programFolder`
// and whose data lives in `dataFolder`: the excluded folders have no Linux counterpart
// and repeat the program folder; the excluded file is the service program.
std::array<std::u16string, 5> FileFilterPaths(const std::u16string& programFolder,
                                              const std::u16string& dataFolder,
                                              const std::u16string& programFile);

}  // namespace Velnor::Realtime
