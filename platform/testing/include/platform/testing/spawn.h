// Child processes for tests. A test process is usually multithreaded (clients with reader
// threads, servers, the service's own threads when it runs in-process), and the child of a
// fork in such a process holds a copy of every lock as the other threads left it: should it
// allocate, format text or touch the environment before its exec, it can wait forever on a
// lock no one will release. Spawn prepares everything (argument and environment arrays, the
// program's path, the files' names) before the fork, and the child makes only
// async-signal-safe calls until it executes the program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class PrivateNetwork;

struct SpawnOptions {
    // Set in the child's environment over this process's; `unset` names are taken out.
    std::map<std::string, std::string> environment;
    std::vector<std::string> unset;
    // The child's working folder; empty: this process's.
    std::string workingFolder;
    // Run as this user and group (both set, supplementary groups cleared); root only.
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    // The network namespace the child enters before its exec.
    const PrivateNetwork* network = nullptr;
    // A session of its own, as a daemon started by the system or a user's login has: the
    // processors its threads take are its own group's share, not the share of the test's
    // processes beside it.
    bool newSession = false;
    // Standard input: a pipe the Process writes to (WriteInput), else the file `input`
    // (opened for reading), else this process's.
    bool inputPipe = false;
    std::string input;
    // Standard output and errors: a pipe the Process reads (ReadOutput), else the file
    // `output` (appended to, or truncated first), else this process's. `errors` sends
    // standard errors to a file of their own; without it they go with the output unless
    // `errorsWithOutput` is false (they are then this process's).
    bool outputPipe = false;
    std::string output;
    bool truncateOutput = false;
    std::string errors;
    bool errorsWithOutput = true;
};

// What RunToEnd gives.
struct RunResult {
    int status = -1;     // as Process::Wait gives it
    std::string output;  // standard output and errors together
};

// One started program. Ends it (SIGKILL) and reaps it if it still runs when the object goes,
// unless Release handed it over.
class Process {
  public:
    Process() = default;
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The child's pid; -1 when the fork failed.
    pid_t Pid() const { return pid_; }
    // Why the program could not be started (the fork, or a step of the child up to its exec,
    // with the reason); empty when it runs. A child that failed ends with status 127.
    const std::string& Error() const { return error_; }

    // Writes to the input pipe; false when it is closed or the child stopped reading.
    bool WriteInput(std::string_view bytes);
    void CloseInput();
    // Reads the output pipe to its end (the child and everything it started closed it).
    std::string ReadOutput();

    // The exit status (128 + the signal's number for a signal), or -1 when the child did not
    // end within `limit` (it is left running).
    int Wait(std::chrono::milliseconds limit = std::chrono::hours(24));
    // Sends `signal`, waits up to `limit`, then SIGKILL; the status as Wait gives it.
    int Stop(int signal = 15, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Hands the child over: the object forgets it and closes its pipes.
    pid_t Release();

  private:
    friend Process Spawn(const std::vector<std::string>& argv, const SpawnOptions& options);
    friend RunResult RunToEnd(const std::vector<std::string>& argv, const SpawnOptions& options,
                       std::string_view input, std::chrono::milliseconds limit);
    void Close();

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string error_;
};

// Starts argv[0] (an absolute path, or a name looked up on PATH here, before the fork) with
// argv.
Process Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Runs argv to its end with `input` on its standard input, collecting its output (the
// options' streams are replaced by pipes). A child still running after `limit` is killed
// (status -1).
RunResult RunToEnd(const std::vector<std::string>& argv, const SpawnOptions& options = {},
            std::string_view input = {},
            std::chrono::milliseconds limit = std::chrono::minutes(5));

// fork() for a test whose child runs the code under test itself (no exec): refused (-1,
// errno EDEADLK) unless the calling thread is the process's only one, since only then may
// the child use locks and the heap.
pid_t ForkSingleThreaded();

// What the children of a test leave behind. While the object lives this process is a child
// subreaper: a program that a child starts and leaves running when it ends (a launcher, a
// program that starts another detached) becomes a child of this process, not of init, and
// End stops (SIGKILL) and reaps it, with whatever it left in turn. The processes that were
// children of this process when the object was made are left alone; a child started later
// and still running at End is ended too.
class OrphanReaper {
  public:
    OrphanReaper();
    // Ends what is left, and gives the subreaper state back.
    ~OrphanReaper();
    OrphanReaper(const OrphanReaper&) = delete;
    OrphanReaper& operator=(const OrphanReaper&) = delete;

    // Ends and reaps every child of this process but those it had at the start; returns
    // once none is left.
    void End();

  private:
    std::vector<pid_t> kept_;
    int wasSubreaper_ = 0;
};

}  // namespace testing_support
