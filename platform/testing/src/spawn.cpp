#include "platform/testing/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

#include "platform/testing/private_network.h"

extern char** environ;

namespace testing_support {

namespace {

// What the child was doing when it failed, sent to the parent over a close-on-exec pipe.
enum ChildStep : int { kSignals, kSession, kNetwork, kInput, kOutput, kErrors, kFolder, kGroups, kGid, kUid, kExec };
constexpr const char* kStepNames[] = {"resetting signals", "starting a session", "entering the network namespace",
                                      "opening the input", "opening the output",
                                      "opening the errors file", "changing folder",
                                      "clearing groups", "setting the group", "setting the user",
                                      "executing"};

struct ChildFailure {
    int step;
    int error;
};

// In the child: reports the step and errno, then ends. Async-signal-safe.
[[noreturn]] void Fail(int report, int step) {
    const ChildFailure failure{step, errno};
    [[maybe_unused]] ssize_t n = ::write(report, &failure, sizeof failure);
    ::_exit(127);
}

// In the child: makes fd the descriptor `target`, without close-on-exec. Async-signal-safe.
bool Place(int fd, int target) {
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

std::string FindOnPath(const std::string& name, const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string folder = end > start ? path.substr(start, end - start) : ".";
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return name;
}

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// write() to a pipe whose reader may be gone, with EPIPE instead of a SIGPIPE that would end
// the test: the signal is held on this thread and a SIGPIPE the write raised is taken back.
ssize_t WriteQuietly(int fd, const void* bytes, size_t size) {
    sigset_t pipe, held;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, &held);
    sigset_t pending;
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE);
    const ssize_t n = ::write(fd, bytes, size);
    const int error = errno;
    if (n < 0 && error == EPIPE && !wasPending) {
        const timespec now{0, 0};
        while (::sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &held, nullptr);
    errno = error;
    return n;
}

int StatusOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

Process::~Process() {
    Close();
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_), input_(other.input_), output_(other.output_), error_(std::move(other.error_)) {
    other.pid_ = -1;
    other.input_ = -1;
    other.output_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        Process gone(std::move(*this));
        std::swap(pid_, other.pid_);
        std::swap(input_, other.input_);
        std::swap(output_, other.output_);
        error_ = std::move(other.error_);
    }
    return *this;
}

void Process::Close() {
    CloseFd(input_);
    CloseFd(output_);
}

bool Process::WriteInput(std::string_view bytes) {
    while (!bytes.empty()) {
        if (input_ < 0) return false;
        const ssize_t n = WriteQuietly(input_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void Process::CloseInput() { CloseFd(input_); }

std::string Process::ReadOutput() {
    std::string text;
    if (output_ < 0) return text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    CloseFd(output_);
    return text;
}

int Process::Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            return StatusOf(status);
        }
        if (done < 0 && errno != EINTR) {
            pid_ = -1;  // not ours to wait for any more
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

int Process::Stop(int signal, std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    int status = Wait(limit);
    if (status < 0 && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        status = Wait();
    }
    return status;
}

pid_t Process::Release() {
    Close();
    const pid_t pid = pid_;
    pid_ = -1;
    return pid;
}

Process Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    Process process;
    if (argv.empty()) {
        process.error_ = "nothing to run";
        return process;
    }
    // Everything the child needs, made here: after the fork it may not allocate.
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string name(text.substr(0, text.find('=')));
        bool replaced = options.environment.contains(name);
        for (const std::string& gone : options.unset) replaced = replaced || gone == name;
        if (!replaced) environment.emplace_back(text);
    }
    for (const auto& [name, value] : options.environment) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> arguments(argv);
    std::string program = arguments[0];
    if (program.find('/') == std::string::npos) {
        const auto path = options.environment.find("PATH");
        const char* own = std::getenv("PATH");
        program = FindOnPath(program, path != options.environment.end() ? path->second
                                      : own != nullptr                  ? std::string(own)
                                                                        : "/usr/local/bin:/usr/bin:/bin");
    }
    std::vector<char*> args;
    args.reserve(arguments.size() + 1);
    for (std::string& argument : arguments) args.push_back(argument.data());
    args.push_back(nullptr);

    const char* input = options.input.empty() ? nullptr : options.input.c_str();
    const char* output = options.output.empty() ? nullptr : options.output.c_str();
    const char* errors = options.errors.empty() ? nullptr : options.errors.c_str();
    const int outputFlags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.truncateOutput ? O_TRUNC : O_APPEND);
    const bool errorsWithOutput = options.errorsWithOutput;
    const char* folder = options.workingFolder.empty() ? nullptr : options.workingFolder.c_str();
    const bool changeUser = options.uid.has_value() || options.gid.has_value();
    const uid_t uid = options.uid.value_or(::getuid());
    const gid_t gid = options.gid.value_or(::getgid());
    const PrivateNetwork* network = options.network;
    const bool newSession = options.newSession;
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigset_t none;
    sigemptyset(&none);

    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, report[2] = {-1, -1};
    if ((options.inputPipe && ::pipe2(inPipe, O_CLOEXEC) != 0) ||
        (options.outputPipe && ::pipe2(outPipe, O_CLOEXEC) != 0) || ::pipe2(report, O_CLOEXEC) != 0) {
        process.error_ = std::string("pipe: ") + std::strerror(errno);
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], report[0], report[1]})
            if (fd >= 0) ::close(fd);
        return process;
    }

    const pid_t child = ::fork();
    if (child == 0) {
        // From here to the exec: async-signal-safe calls only, on what was prepared above.
        for (int signal = 1; signal < NSIG; ++signal) {
            if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &defaults, nullptr);
        }
        if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) Fail(report[1], kSignals);
        if (newSession && ::setsid() < 0) Fail(report[1], kSession);
        if (network != nullptr && !network->Enter()) Fail(report[1], kNetwork);
        if (inPipe[0] >= 0) {
            if (!Place(inPipe[0], 0)) Fail(report[1], kInput);
        } else if (input != nullptr) {
            const int fd = ::open(input, O_RDONLY | O_CLOEXEC);
            if (fd < 0 || !Place(fd, 0)) Fail(report[1], kInput);
        }
        if (outPipe[1] >= 0) {
            if (!Place(outPipe[1], 1) || (errorsWithOutput && !Place(outPipe[1], 2)))
                Fail(report[1], kOutput);
        } else if (output != nullptr) {
            const int fd = ::open(output, outputFlags, 0600);
            if (fd < 0 || !Place(fd, 1) || (errorsWithOutput && !Place(fd, 2))) Fail(report[1], kOutput);
        }
        if (errors != nullptr) {
            const int fd = ::open(errors, outputFlags, 0600);
            if (fd < 0 || !Place(fd, 2)) Fail(report[1], kErrors);
        }
        if (folder != nullptr && ::chdir(folder) != 0) Fail(report[1], kFolder);
        if (changeUser) {
            // Raw system calls: the library's wrappers make every thread of a process change
            // together, work the one-thread child needs none of and that is not promised to
            // be async-signal-safe.
            if (::syscall(SYS_setgroups, 0, nullptr) != 0) Fail(report[1], kGroups);
            if (::syscall(SYS_setresgid, gid, gid, gid) != 0) Fail(report[1], kGid);
            if (::syscall(SYS_setresuid, uid, uid, uid) != 0) Fail(report[1], kUid);
        }
        ::execve(program.c_str(), args.data(), envp.data());
        Fail(report[1], kExec);
    }
    for (int* fd : {&inPipe[0], &outPipe[1], &report[1]}) CloseFd(*fd);
    if (child < 0) {
        process.error_ = std::string("fork: ") + std::strerror(errno);
        CloseFd(inPipe[1]);
        CloseFd(outPipe[0]);
        CloseFd(report[0]);
        return process;
    }
    process.pid_ = child;
    process.input_ = inPipe[1];
    process.output_ = outPipe[0];
    // The report pipe closes at the exec; bytes on it mean the child failed before. Bounded:
    // a process another thread forked meanwhile may hold a copy of its writing end.
    ChildFailure failure{};
    ssize_t got = 0;
    pollfd reported{report[0], POLLIN, 0};
    int ready;
    while ((ready = ::poll(&reported, 1, 30000)) < 0 && errno == EINTR) {
    }
    if (ready > 0) {
        while ((got = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
        }
    }
    CloseFd(report[0]);
    if (got == static_cast<ssize_t>(sizeof failure) && failure.step >= 0 && failure.step <= kExec) {
        process.error_ = std::string(kStepNames[failure.step]) + " " + program + ": " +
                         std::strerror(failure.error);
    }
    return process;
}

RunResult RunToEnd(const std::vector<std::string>& argv, const SpawnOptions& options,
                   std::string_view input,
            std::chrono::milliseconds limit) {
    SpawnOptions piped = options;
    piped.inputPipe = true;
    piped.outputPipe = true;
    piped.errors.clear();
    piped.errorsWithOutput = true;
    RunResult outcome;
    Process process = Spawn(argv, piped);
    if (process.Pid() < 0) {
        outcome.output = process.Error();
        return outcome;
    }
    if (!process.Error().empty()) outcome.output = process.Error() + "\n";
    // Input and output together, so that neither side waits on a full pipe.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int in = process.input_, out = process.output_;
    if (input.empty()) process.CloseInput(), in = -1;
    if (in >= 0) ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
    char buffer[4096];
    while (out >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fds[2] = {{out, POLLIN, 0}, {in, POLLOUT, 0}};
        const int ready = ::poll(fds, in >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (in >= 0 && fds[1].revents != 0) {
            const ssize_t n = WriteQuietly(in, input.data(), input.size());
            if (n > 0) input.remove_prefix(static_cast<size_t>(n));
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) process.CloseInput(), in = -1;
        }
        if (fds[0].revents != 0) {
            const ssize_t n = ::read(out, buffer, sizeof buffer);
            if (n > 0) {
                outcome.output.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                CloseFd(process.output_);
                out = -1;
            }
        }
    }
    process.Close();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    outcome.status = process.Wait(std::max(left, std::chrono::milliseconds(0)));
    return outcome;  // a child still running is killed with the Process
}

namespace {

// The children of every thread of this process (an orphan is given to any of them).
std::vector<pid_t> Children() {
    std::vector<pid_t> children;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream list(std::string("/proc/self/task/") + entry->d_name + "/children");
            for (pid_t child; list >> child;) children.push_back(child);
        }
        ::closedir(tasks);
    }
    return children;
}

}  // namespace

OrphanReaper::OrphanReaper() : kept_(Children()) {
    ::prctl(PR_GET_CHILD_SUBREAPER, &wasSubreaper_);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

OrphanReaper::~OrphanReaper() {
    End();
    ::prctl(PR_SET_CHILD_SUBREAPER, wasSubreaper_);
}

void OrphanReaper::End() {
    // A process ends only once its own children have been handed to this one, so each round
    // finds what the last one's left.
    for (;;) {
        std::vector<pid_t> left = Children();
        std::erase_if(left, [&](pid_t pid) {
            return std::find(kept_.begin(), kept_.end(), pid) != kept_.end();
        });
        if (left.empty()) return;
        for (pid_t pid : left) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
}

pid_t ForkSingleThreaded() {
    int threads = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(tasks)) threads += entry->d_name[0] != '.';
        ::closedir(tasks);
    }
    if (threads != 1) {
        errno = EDEADLK;
        return -1;
    }
    return ::fork();
}

}  // namespace testing_support
