// What a test or a bench makes an ordinary user do to the file filter: a storm of mounts
// in a namespace of the user's own, and, beside it, another user's writes and reopens of a
// file, timed; and the processor time the daemon spends meanwhile.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace fsfilter_testing {

// As uid 65534 with a user and a mount namespace of its own (what `unshare -Urm` makes),
// a tmpfs of its own at `point` (an existing folder the user may reach), then `count`
// tmpfs mounts made one by one in folders of it, 2 ms apart (as a shell loop of mount(8)
// makes them), by a process born in the namespace (as a container's are). Then that process writes `bytes` to a file on the last mount and opens
// it again and again until an open is refused (the file filter judged it), and stays. Its
// processes are a process group of their own, ended with the storm.
class MountStorm {
  public:
    MountStorm() = default;
    MountStorm(const MountStorm&) = delete;
    MountStorm& operator=(const MountStorm&) = delete;
    ~MountStorm();

    // Starts it: the mounts begin at once. False (and why) when it could not start.
    bool Start(const std::string& point, int count, const std::string& bytes, std::string* error);
    // Waits until every mount is made; false after a failure (*error says) or when `limit`
    // passes without a hundred mounts more.
    bool WaitMade(std::chrono::milliseconds limit, std::string* error);
    // Waits until the file on the last mount was refused; false after `limit`.
    bool WaitJudged(std::chrono::milliseconds limit);
    // Ends its processes, and with them its namespace and mounts.
    void End();

  private:
    pid_t group_ = -1;
    int made_ = -1, judged_ = -1;  // read ends: a byte each when done (or a step that failed)
};

// In a child process as `uid`: writes `file` (made and owned by that user first) and opens
// it again for reading, again and again, timing each open (both the one to write and the
// one to read) until Stop().
class Reopener {
  public:
    Reopener() = default;
    Reopener(const Reopener&) = delete;
    Reopener& operator=(const Reopener&) = delete;
    ~Reopener();

    bool Start(const std::string& file, uid_t uid);
    // Stops it; the opens' times, in microseconds, in order.
    std::vector<double> Stop();

  private:
    struct Shared;
    pid_t child_ = -1;
    Shared* shared_ = nullptr;
};

// The processor time of a process's threads so far, in nanoseconds (schedstat); with
// `thread`, of its threads of that name only.
double CpuNanoseconds(pid_t pid, const std::string& thread = {});
// Waits until the thread (or, without a name, the process) has used no processor time for
// `quiet` (the work of what came before is done); false after `limit`.
bool WaitQuiet(pid_t pid, const std::string& thread, std::chrono::milliseconds quiet, std::chrono::milliseconds limit);
// The value at a share (0.99: the 99th percentile) of the values.
double Percentile(std::vector<double> values, double share);

}  // namespace fsfilter_testing
