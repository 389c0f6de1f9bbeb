// The scan client's side of the filter's closes group (the closes of modified files), once
// the daemon leaves it to the client with the opens (command 4): the client reads the
// closes itself, on a thread of its own that also judges them, so a close wakes one thread
// after the kernel's and never takes a worker from the opens.
//
// The rules are the daemon's: the passed processes' closes, files that are not regular,
// empty or too large are not looked at; one close scan waits per file; a name the target
// rules leave unscanned counts only where it reaches that very file here. Close scans yield
// to opens: one is due once no open came for kCloseQuiet, otherwise one every
// kCloseTrickle. At most maxWaiting wait; a close beyond them is dropped, and the file is
// judged at its next open, as after an overflow of the kernel's queue. The log says so once
// for each episode of such drops, which ends once kFullEpisodeEnd passed without one.
//
// Threads: one (the client's closes thread).
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace fsreader {

struct CloseReaderOptions {
    // Processes whose closes are not looked at: the reader's own, and the daemon's.
    std::vector<pid_t> passed;
    // The connection's five paths (UTF-8): 0 protected folder, 1 data folder, 2 and 3
    // excluded folders, 4 excluded file.
    std::array<std::string, 5> paths;
    size_t maxWaiting = 256;
    std::function<void(const std::string&)> log;
    // The time the episodes of dropped closes are measured in; empty: the steady clock (a
    // test's own).
    std::function<std::chrono::steady_clock::time_point()> clock;
};

class CloseReader {
  public:
    using Clock = std::chrono::steady_clock;
    // Close scans yield to opens: one is due while no open came for a little while, and
    // otherwise a few a second.
    static constexpr std::chrono::milliseconds kCloseQuiet{50};
    static constexpr std::chrono::milliseconds kCloseTrickle{200};
    // How long the closes wait between two readings at least: nothing waits on a close, and
    // a close that woke the reader each time would cost every writer a wake-up.
    static constexpr std::chrono::milliseconds kBatchPause{20};
    // An episode of closes dropped for want of room (said once in the log) ends once this
    // long passed without one: a storm of writes fills the room again as soon as some is
    // made, until it ends.
    static constexpr std::chrono::minutes kFullEpisodeEnd{1};

    // A close to judge: the file's descriptor (read-only) and the process that closed it.
    struct Closed {
        platform::UniqueFd fd;
        pid_t pid = 0;
    };

    CloseReader(platform::UniqueFd group, CloseReaderOptions options);
    ~CloseReader();
    CloseReader(const CloseReader&) = delete;
    CloseReader& operator=(const CloseReader&) = delete;

    // The group's descriptor to wait on (readable: closes came).
    int GroupFd() const;
    // Reads what the group holds (a bounded number of batches, the rest waits in the
    // kernel's bounded queue) and keeps the closes to judge.
    void Drain();
    // The next close due at `now`, the last open having come at `lastOpen`; nothing when
    // none is due.
    std::optional<Closed> Next(Clock::time_point now, Clock::time_point lastOpen);
    // When the next close is due (max: none waits).
    Clock::time_point NextDue(Clock::time_point lastOpen) const;
    // Closes waiting to be judged.
    size_t Waiting() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace fsreader
