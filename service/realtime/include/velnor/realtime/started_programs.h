// Programs started where the file filter does not see (a memfd, a mount in no namespace, a
// file system the filter has not marked): the client of the process guard's report port
// (procguard/exec_reports.h, docs/driver-daemons.md).
//
// For each report the process is taken by a pidfd and kept only while it is the one
// reported: its start time (/proc/PID/stat) is the reported one and the program it runs
// (/proc/PID/exe, which holds a memfd too) is the reported file, both read while the pidfd
// shows the process still holds its id, so a reused id is never judged or ended. The image
// is judged through that descriptor; an infected one has its process ended through the
// pidfd, and the detection is reported after that.
//
// It connects whenever the guard is there, and again after a pause that doubles (up to a
// limit) while it is not, or at once when told the guard is back. One thread reads the
// port; the reports are judged on a thread of their own, so a slow judgement never holds
// the reader: each user's in the order they came, the users in turn. A user holds at most
// a quarter of the queue; reports beyond that, or beyond the queue, go unjudged, with a log
// line.
//
// Threads: Start, Stop and the destructor from one thread; ConnectNow and Connected from
// any. The options' functions are called on the client's threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace Velnor::Realtime {

// A started program's image, as the judge gets it.
struct StartedImage {
    int fd = -1;  // the image as the process runs it, borrowed for the call
    pid_t processId = 0;
    std::u16string path;  // the kernel's name for it ("/memfd:NAME (deleted)" for a memfd)
    // The path, looked up here following no link, reaches this very file: rules by name and
    // the threat actions may take it. False for a memfd, a file of a mount the service does
    // not see (another namespace's, a detached one) and a file deleted since.
    bool named = false;
};

struct ImageJudgement {
    bool infected = false;
    std::u16string threat;
    // The detection's report (its records, the clients told, the threat actions), made once
    // the process is ended; may be empty.
    std::function<void()> report;
};

struct StartedProgramsOptions {
    // Judges one image; exceptions are caught, logged, and count as no verdict.
    std::function<ImageJudgement(const StartedImage&)> judge;
    // Whether reports are judged now (real-time protection on); those that come while not
    // are let go. Empty: always.
    std::function<bool()> judging;
    std::function<void(std::string_view)> log;
    // Where the lines of a detection go (its process ended, or not, and why its file is not
    // acted on), with the user who started the program and the image's path, so that one
    // user's many starts cost that user's budget of lines; empty: the log.
    std::function<void(uid_t user, const std::u16string& path, std::string_view line)> detectionLog;
    std::chrono::milliseconds minBackoff{1000};
    std::chrono::milliseconds maxBackoff{60000};
    size_t maxWaiting = 1024;
};

class StartedPrograms {
  public:
    explicit StartedPrograms(StartedProgramsOptions options);
    ~StartedPrograms();  // Stop
    StartedPrograms(const StartedPrograms&) = delete;
    StartedPrograms& operator=(const StartedPrograms&) = delete;

    // Starts connecting to the guard (again and again until it is there) and judging.
    void Start();
    // Disconnects and ends the threads; the reports still waiting go unjudged.
    void Stop();
    // The guard is (again) ready: a client waiting between attempts connects at once.
    void ConnectNow();
    bool Connected() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Velnor::Realtime
