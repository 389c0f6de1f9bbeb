// A memory file system of a test's own, mounted in a private mount namespace of the test
// process, so that the daemon watches only it and it vanishes with the process whatever
// happens; and the daemon program run on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/temp_folder.h"
#include "platform/testing/wait_until.h"

namespace fsfilter_testing {

class PrivateTmpfs {
  public:
    // Call from a process with one thread (before any thread of the test starts).
    PrivateTmpfs();
    ~PrivateTmpfs();
    // Empty when the mount was made; otherwise why not.
    const std::string& Failure() const { return failure_; }
    // The mount point, and the root prefix the daemon and clients share.
    const std::string& Mount() const { return mount_; }
    const std::string& Root() const { return root_.Path(); }
    std::string Write(const std::string& name, const std::string& bytes) const;

  private:
    testing_support::TempFolder root_;
    std::string mount_;
    std::string failure_;
};

// The daemon as a child of the test, in its mount namespace, watching `mount`.
class DaemonProcess {
  public:
    DaemonProcess() = default;
    ~DaemonProcess();
    // Starts it and waits until its ports are there; false when it did not come up.
    bool Start(const std::string& program, const std::string& root, const std::string& mount,
               std::chrono::milliseconds scanTimeout = std::chrono::milliseconds(30000));
    void Kill(int signal);
    // The exit status once it ended (after Kill), -1 otherwise.
    int Wait();
    pid_t Pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// Opens the file in a child process (the scanner's own process is never held) and
// returns 0 or the errno of the open.
int OpenInChild(const std::string& path, int flags = 0);

// Waits for a condition, polling, up to a deadline.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return testing_support::WaitUntil(condition, limit, std::chrono::milliseconds(5));
}

}  // namespace fsfilter_testing
