// The real-time client of the file filter (vfsflt): three workers take the scan requests of
// the filter's scan port, answer each at once with their worker id, ask for the file's
// descriptor, have the on-access decision judge the file through that descriptor (never
// by its name again, so a file swapped in under the name meanwhile is not what gets the
// verdict), send the verdict and close it. A fourth thread listens on the abort port for
// aborted scans (recorded per worker) and for the filter's unloading.
//
// The file's descriptor comes with the request (command 1 asks for it only where it does
// not). Idle workers wait on the scan port themselves, one woken at a time, so the worker
// that reads a request serves it without a hand-over; requests read but not taken wait,
// opens before closes, in a bounded queue. A request that cannot be served (beyond the
// bound, or its descriptor lost for want of a free one) is answered at once without a
// verdict: its open goes on unscanned, as after the filter's time-out, but at once and
// without holding the open's number. A command result whose caller stopped waiting is
// dropped, its descriptor closed. A clean open is allowed by the worker itself through the
// filter's group (the filter then does not answer it again); the verdict is sent without
// waiting for the filter's answer (a refusal is logged), so the open goes on at once; what
// the decision leaves for later runs after it. A worker that has served a request in a run
// of them looks for the next one a little while without sleeping
// (platform/spin_policy.h), so that a run of opens does not wait for a wake-up each.
//
// A filter that takes command 4 leaves its main fanotify group to the client: idle workers
// wait on the group too, and the one woken reads and answers every open there
// (fsfilter::OpenReader: the filter's rules, its clean marks and their leases, the scan
// time-out), judging the first open that needs it itself and queueing the others; a spare
// thread reads the group and the port while every worker serves, so the decision's own
// opens are answered. The closes' group comes with the opens: a thread of its own reads the
// closes of written files and judges them itself, paced behind the opens
// (fsfilter::CloseReader). Short of descriptors to read with, the client ends its connection and
// the filter reads the opens again until it comes back.
//
// The filter's unloading or its disappearance stops only this client: it reconnects with
// a back-off (doubling from minBackoff to maxBackoff), or at once when told that the filter
// is back (ConnectNow), and the service runs on. Every wait for the filter is bounded.
//
// Threads: Start, Stop and the destructor from one owning thread; Reconnect, ConnectNow,
// ForgetVerdicts and Connected from any thread. The decision runs on the worker threads
// and the closes' thread, at most four at once. Reading the opens, the client sets a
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

#include "fsfilter/open_reader.h"
#include "fsfilter/protocol.h"
#include "velnor/protection/file_judge.h"
#include "velnor/protection/file_name.h"

namespace Velnor::Protection {

// One file the filter asks about.
struct FileScanRequest {
    int fd = -1;                 // read-only descriptor of the file, valid during the call
    FileName path;               // its name when the open was seen, or read on request; empty: none
    uint32_t processId = 0;      // the process that opened or closed it
    bool cleanup = false;        // asked at the close of a modified file
    // Its status as the reader took it, when the reader did (valid during the call).
    const fsfilter::FileStatus* status = nullptr;
    // A clean verdict's answer is followed by a look for writers, told to the decision's
    // record (FileDecision::toConfirm).
    bool looksForWritersAfter = false;
};

// The decision on one file: its verdict, and what is done once the filter has it (work
// that must not hold the open, such as recording a detection).
struct FileDecision {
    fsfilter::Verdict verdict = fsfilter::Verdict::Unknown;
    std::function<void()> then;
    std::optional<RecordToConfirm> toConfirm;  // a record kept before that look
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
    // Opens held for a verdict at most while the client reads them itself (the filter holds
    // at most as many of its own): one more goes on unjudged.
    size_t maxHeldOpens = 4096;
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
    // Drops the connection and connects again at once (the filter then forgets every
    // verdict it keeps, and lets the opens that wait go on).
    void Reconnect();
    // The filter has (re)started: a client waiting to connect again tries at once, with its
    // back-off back at the start. A connected client keeps its connection.
    void ConnectNow();
    // Tells the filter that the signature set changed: it forgets every verdict it keeps
    // (the kernel's clean marks too); the opens that wait keep waiting for their verdicts.
    // True when the filter took it, or no filter is connected (the next connection
    // forgets anyway); otherwise the client reconnects, which forgets too.
    bool ForgetVerdicts();
    // True while connected to both ports, once the filter has answered who reads the opens.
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

}  // namespace Velnor::Protection
