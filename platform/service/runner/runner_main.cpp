// velnor-service-runner [--restart] [--log FILE] [--supervisor PID] PROGRAM [ARGUMENTS...]
//
// Starts PROGRAM in service mode the way the service manager would, where systemd does not
// run (containers, CI, a developer's shell): in the foreground, with the runner variable
// set to the runner's process id so the program knows a manager started it and which. SIGINT
// or SIGTERM to the runner stops the program (SIGTERM, then SIGKILL after ten seconds);
// SIGHUP is passed on (a reload). The runner's exit status is the program's; a program
// ended by the runner's stop counts as a clean stop (0).
//
// With --supervisor PID (the runner's parent, the service that supervises a driver daemon)
// the runner stops its program as asked once that process has ended, however it ended, so
// that no daemon outlives the service that started it; a runner whose supervisor is gone
// before it starts starts nothing. And only the supervisor's stop, or that of the
// supervisor's own runner (which stops the daemons before their service), is a stop for
// good: a stop that another process sent stops the program all the same, but the runner
// then ends with 128 + the signal, and its supervisor starts it again.
//
// Daemons the program started under runners of their own (the driver daemons, where
// systemd does not run) are stopped before the program, as systemd stops their units,
// which are ordered after the service's: the process guard refuses every signal to the
// service while it runs, so the service can only be stopped once its guard has gone.
//
// Nothing the program started outlives it: the runner adopts the program's orphans (a
// child subreaper), so when the program ends, however it ends, the daemons' runners it
// left are stopped before anything else happens. With --restart a program that failed
// (exit status other than 0, or a signal the runner did not send) is started again, as
// the units' Restart=on-failure does, after a pause that doubles from one second to a
// minute and falls back to one second once a run has lasted a minute.
//
// With --log the program's output and the runner's own lines go to FILE (created 0640),
// each line led by its local time, and the file is renamed to FILE.1 once it passes 8 MiB,
// so the log never grows without bound.
//
// With --pid-file the runner writes its process id to FILE and holds the file locked while
// it lives; it removes the file when it ends. A file that is there but held by no runner
// was left by a runner that never came to its end (killed with SIGKILL): the run that
// follows says in the log that the last run ended unclean, and removes the sockets beside
// the file that nobody listens on any more. A file held by another runner starts nothing.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/service_manager.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// How long the daemons' runners have to end (theirs kill their daemon after ten seconds).
constexpr auto kDaemonStopLimit = seconds(20);
// How long the program has after SIGTERM before SIGKILL.
constexpr auto kProgramStopLimit = seconds(10);
// The log is renamed to FILE.1 once it is this large.
constexpr off_t kLogLimit = 8 << 20;

int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Where the runner's lines and, with --log, the program's output go.
class Log {
  public:
    // Without a file the program writes to the runner's own output.
    bool Open(const std::string& path) {
        path_ = path;
        if (!Reopen()) return false;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read_ = fds[0];
        write_ = fds[1];
        // Room for a burst of lines while the runner waits on a stop.
        ::fcntl(write_, F_SETPIPE_SZ, 1 << 20);
        ::fcntl(read_, F_SETFL, O_NONBLOCK);
        return true;
    }
    int ReadEnd() const { return read_; }
    int WriteEnd() const { return write_; }

    // Moves what the program wrote into the file.
    void Pump() {
        if (read_ < 0) return;
        char buffer[1 << 16];
        for (;;) {
            const ssize_t got = ::read(read_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            Put(buffer, static_cast<size_t>(got));
        }
    }

    void Say(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char line[1024];
        int used = std::snprintf(line, sizeof line, "velnor-service-runner: ");
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(line + used, sizeof line - static_cast<size_t>(used) - 1, format, arguments);
        va_end(arguments);
        std::strcat(line, "\n");
        if (file_ < 0) {
            (void)!::write(STDERR_FILENO, line, std::strlen(line));
            return;
        }
        Pump();  // what the program said first comes first
        if (!lineStart_) Put("\n", 1);  // never after a line the program left unfinished
        Put(line, std::strlen(line));
    }

  private:
    bool Reopen() {
        if (file_ >= 0) ::close(file_);
        file_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
        struct stat info {};
        size_ = file_ >= 0 && ::fstat(file_, &info) == 0 ? info.st_size : 0;
        return file_ >= 0;
    }
    // Each line of the file starts with the time the runner took it in, so that the file
    // reads on its own (the journal and a terminal have times of their own, or need none).
    void Put(const char* data, size_t size) {
        if (file_ < 0) return;
        std::string stamped;
        stamped.reserve(size + 2 * kStampSize);
        const std::string stamp = Stamp();
        for (size_t at = 0; at < size;) {
            if (lineStart_) stamped += stamp;
            const void* newline = std::memchr(data + at, '\n', size - at);
            const size_t end = newline ? static_cast<size_t>(static_cast<const char*>(newline) - data) + 1 : size;
            stamped.append(data + at, end - at);
            lineStart_ = newline != nullptr;
            at = end;
        }
        if (size_ > 0 && size_ + static_cast<off_t>(stamped.size()) > kLogLimit) {
            ::rename(path_.c_str(), (path_ + ".1").c_str());
            if (!Reopen()) return;
        }
        for (size_t done = 0; done < stamped.size();) {
            const ssize_t put = ::write(file_, stamped.data() + done, stamped.size() - done);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return;  // a full disk loses log lines, never the service
            done += static_cast<size_t>(put);
        }
        size_ += static_cast<off_t>(stamped.size());
    }

    // "2026-03-01T14:05:09.042+01:00 ": the local time to the millisecond with its offset
    // from UTC (RFC 3339), so that lines sort and read the same across a change of time.
    static constexpr size_t kStampSize = 30;
    static std::string Stamp() {
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        tm local {};
        ::localtime_r(&now.tv_sec, &local);
        char text[64];
        size_t used = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
        const long offset = local.tm_gmtoff / 60;
        std::snprintf(text + used, sizeof text - used, ".%03ld%c%02ld:%02ld ", now.tv_nsec / 1000000,
                      offset < 0 ? '-' : '+', std::labs(offset) / 60, std::labs(offset) % 60);
        return text;
    }

    std::string path_;
    int file_ = -1;
    off_t size_ = 0;
    bool lineStart_ = true;
    int read_ = -1;
    int write_ = -1;
};

// The runner's pid file, locked while the runner lives (see the top of this file).
class PidFile {
  public:
    enum class Taken { Fresh, AfterUncleanEnd, HeldByAnother, Failed };

    // Takes the file: made when missing, locked, its former process id read into
    // `previous` (0: none), then this runner's written.
    Taken Take(const std::string& path, pid_t& previous) {
        path_ = path;
        previous = 0;
        // A runner that ends removes the file it held: the one locked must still be the
        // one at the path, or the lock holds nothing.
        for (int attempt = 0; attempt < 5; ++attempt) {
            fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd_ < 0) return Taken::Failed;
            const bool locked = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
            previous = ReadPid();
            if (!locked) {
                Close();
                return errno == EWOULDBLOCK ? Taken::HeldByAnother : Taken::Failed;
            }
            struct stat held {}, named {};
            if (::fstat(fd_, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino && S_ISREG(held.st_mode)) {
                const std::string text = std::to_string(::getpid()) + "\n";
                if (::ftruncate(fd_, 0) != 0 ||
                    ::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
                    ::fsync(fd_) != 0) {
                    Close();
                    return Taken::Failed;
                }
                return previous > 0 ? Taken::AfterUncleanEnd : Taken::Fresh;
            }
            Close();
        }
        errno = EAGAIN;
        return Taken::Failed;
    }
    // Removes the file, unless another has taken its place.
    ~PidFile() {
        if (fd_ < 0) return;
        struct stat held {}, named {};
        if (::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            ::unlink(path_.c_str());
        Close();
    }

  private:
    pid_t ReadPid() const {
        char text[32] = {};
        const ssize_t got = ::pread(fd_, text, sizeof text - 1, 0);
        const long pid = got > 0 ? std::strtol(text, nullptr, 10) : 0;
        return pid > 0 && pid < (1L << 22) ? static_cast<pid_t>(pid) : 0;
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::string path_;
    int fd_ = -1;
};

// Removes the sockets of `folder` that nobody listens on (a connection is refused): what a
// program that never came to its end left behind. The names of those removed.
std::vector<std::string> RemoveStaleSockets(const std::string& folder) {
    std::vector<std::string> removed;
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return removed;
    DIR* listing = ::fdopendir(dir);
    if (listing == nullptr) {
        ::close(dir);
        return removed;
    }
    while (dirent* entry = ::readdir(listing)) {
        struct stat info {};
        if (::fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(info.st_mode))
            continue;
        const std::string path = folder + "/" + entry->d_name;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) continue;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (probe < 0) continue;
        const bool refused = ::connect(probe, reinterpret_cast<const sockaddr*>(&address),
                                       sizeof address) != 0 &&
                             errno == ECONNREFUSED;
        ::close(probe);
        if (refused && ::unlinkat(dir, entry->d_name, 0) == 0) removed.push_back(path);
    }
    ::closedir(listing);
    return removed;
}

// The processes below `pid`: its children, theirs, and so on.
std::vector<pid_t> Descendants(pid_t pid) {
    std::vector<pid_t> found;
    std::vector<pid_t> pending{pid};
    while (!pending.empty()) {
        const std::string task = "/proc/" + std::to_string(pending.back()) + "/task";
        pending.pop_back();
        DIR* threads = ::opendir(task.c_str());
        if (threads == nullptr) continue;
        while (dirent* thread = ::readdir(threads)) {
            if (thread->d_name[0] == '.') continue;
            std::ifstream children(task + "/" + thread->d_name + "/children");
            for (pid_t child; children >> child;) {
                found.push_back(child);
                pending.push_back(child);
            }
        }
        ::closedir(threads);
    }
    return found;
}

// This runner's own children (the program, and the orphans it adopted).
std::vector<pid_t> Children() {
    std::vector<pid_t> found;
    std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    for (pid_t child; children >> child;) found.push_back(child);
    return found;
}

// The parent of a process, or 0 when it cannot be told.
pid_t ParentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "pid (name) state ppid ...": the name may hold anything but ends at the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    return ppid > 0 ? static_cast<pid_t>(ppid) : 0;
}

// True when the process runs the same program file as this runner.
bool RunsThisProgram(pid_t pid) {
    struct stat mine {}, theirs {};
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    return ::stat("/proc/self/exe", &mine) == 0 && ::stat(exe.c_str(), &theirs) == 0 &&
           mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

// Waits until every descriptor's process has ended or the deadline passed; the log keeps
// flowing meanwhile. The descriptors are closed.
void AwaitEnds(std::vector<pollfd>& running, Clock::time_point deadline, Log& log) {
    for (;;) {
        std::vector<pollfd> watched;
        for (const pollfd& entry : running) {
            if (entry.events != 0) watched.push_back(entry);
        }
        if (watched.empty()) break;
        if (log.ReadEnd() >= 0) watched.push_back({log.ReadEnd(), POLLIN, 0});
        const int wait = MillisecondsUntil(deadline);
        if (wait == 0) break;
        if (::poll(watched.data(), watched.size(), wait) < 0 && errno != EINTR) break;
        log.Pump();
        for (const pollfd& ready : watched) {
            if (ready.revents == 0 || ready.fd == log.ReadEnd()) continue;
            for (pollfd& entry : running) {
                if (entry.fd == ready.fd) entry.events = 0;
            }
        }
    }
    for (const pollfd& entry : running) ::close(entry.fd);
}

// Stops the runners below the program (each stops its daemon) and waits for them to end.
void StopDaemonsBelow(pid_t program, Log& log) {
    std::vector<pollfd> running;
    for (pid_t pid : Descendants(program)) {
        // Held by a process descriptor, the process checked is the one signalled.
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) continue;
        if (RunsThisProgram(pid) &&
            ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0) == 0) {
            running.push_back({fd, POLLIN, 0});
        } else {
            ::close(fd);
        }
    }
    AwaitEnds(running, Clock::now() + kDaemonStopLimit, log);
}

// Ends what the program left behind, now this runner's children: SIGTERM (a daemon's
// runner then stops its daemon), SIGKILL to its process group after the daemons' time.
// Unreaped children keep their process ids, so the ids signalled are still theirs.
void StopOrphans(pid_t program, Log& log) {
    std::vector<pid_t> orphans;
    std::vector<pollfd> running;
    for (pid_t pid : Children()) {
        if (pid == program) continue;
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) continue;
        orphans.push_back(pid);
        ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0);
        running.push_back({fd, POLLIN, 0});
    }
    if (orphans.empty()) return;
    log.Say("stopping %zu process(es) the program left behind", orphans.size());
    AwaitEnds(running, Clock::now() + kDaemonStopLimit, log);
    for (pid_t pid : orphans) {
        if (::waitpid(pid, nullptr, WNOHANG) == 0) {
            log.Say("process %d did not stop; killed", static_cast<int>(pid));
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

struct Options {
    bool restart = false;
    std::string log;
    std::string pidFile;
    pid_t supervisor = 0;      // --supervisor: the parent whose end stops the program
    char** program = nullptr;  // PROGRAM and its arguments, null-terminated
};

constexpr char kUsage[] =
    "Usage: velnor-service-runner [--restart] [--log FILE] [--pid-file FILE]\n"
    "                             [--supervisor PID] PROGRAM [ARGUMENTS...]\n"
    "\n"
    "Runs PROGRAM in the foreground as the service manager would start a service, for\n"
    "machines without systemd (containers, CI, a developer's shell). Ctrl-C (SIGINT) or\n"
    "SIGTERM stops the program: SIGTERM first, SIGKILL ten seconds later; SIGHUP is passed\n"
    "on to it. Daemons the program started under this runner are stopped before it, and\n"
    "whatever it leaves behind when it ends is stopped too.\n"
    "\n"
    "  --restart         start the program again when it fails (an exit status other than\n"
    "                    0, or a signal the runner did not send), after 1 s, doubling to\n"
    "                    60 s\n"
    "  --log FILE        write the program's output and the runner's lines to FILE, each\n"
    "                    line led by its local time (2026-03-01T14:05:09.042+01:00),\n"
    "                    renamed to FILE.1 when it passes 8 MiB\n"
    "  --pid-file FILE   write the runner's process id to FILE, held locked while it runs\n"
    "                    and removed at its end; a FILE no runner holds tells that the\n"
    "                    last run ended unclean, which the log says, and the sockets\n"
    "                    beside it that nobody listens on are removed; a FILE another\n"
    "                    runner holds starts nothing\n"
    "  --supervisor PID  the runner's parent: once it has ended, the program is stopped;\n"
    "                    when it is not the parent (it has ended already), nothing starts;\n"
    "                    a stop sent by another than it or its own runner ends the runner\n"
    "                    with 128 + the signal, to be started again\n"
    "\n"
    "Exit status: the program's own; 0 when the runner's stop ended it (under a supervisor: a\n"
    "stop the supervisor or its runner sent, or the supervisor's end); 128 + the signal when a\n"
    "signal of another kind ended it, or another process's stop under a supervisor; 127 when\n"
    "PROGRAM cannot be started; 1 when the log or the pid file cannot be opened, another\n"
    "runner holds the pid file or the supervisor has ended;\n"
    "2 for bad arguments.\n";

// Parses the options; -1 to go on, else the exit status.
int Parse(int argc, char** argv, Options& options) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (option == "--restart") {
            options.restart = true;
        } else if (option == "--log" && i + 1 < argc) {
            options.log = argv[++i];
        } else if (option == "--pid-file" && i + 1 < argc) {
            options.pidFile = argv[++i];
        } else if (option == "--supervisor" && i + 1 < argc) {
            char* end = nullptr;
            const long pid = std::strtol(argv[++i], &end, 10);
            if (*argv[i] == '\0' || *end != '\0' || pid <= 1 || pid > (1L << 22)) {
                std::fprintf(stderr, "velnor-service-runner: not a process id: %s\n", argv[i]);
                return 2;
            }
            options.supervisor = static_cast<pid_t>(pid);
        } else {
            std::fprintf(stderr, "velnor-service-runner: %s %s\n(--help shows the usage)\n",
                         option == "--log" || option == "--pid-file" || option == "--supervisor"
                             ? "a value is missing after"
                                                                       : "unknown option",
                         option.c_str());
            return 2;
        }
    }
    if (i >= argc) {
        std::fputs("velnor-service-runner: no program to run\n(--help shows the usage)\n", stderr);
        return 2;
    }
    options.program = argv + i;
    return -1;
}

// One start of the program: its environment and the words of a failure are made before
// the fork, so the child makes only async-signal-safe calls until its exec.
class Program {
  public:
    Program(char** argv, const sigset_t& mask, const struct sigaction& brokenPipe, int output)
        : argv_(argv), mask_(mask), brokenPipe_(brokenPipe), output_(output) {
        const std::string marker = std::string(platform::service::kRunnerVariable) + "=";
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, marker.c_str(), marker.size()) != 0) environment_.emplace_back(*entry);
        }
        // Which runner: the program watches it, and stops once it has gone.
        environment_.push_back(marker + std::to_string(::getpid()));
        for (std::string& entry : environment_) envp_.push_back(entry.data());
        envp_.push_back(nullptr);
        failed_ = std::string(argv[0]) + ": ";
    }

    pid_t Start() {
        const pid_t runner = ::getpid();
        const pid_t child = ::fork();
        if (child != 0) return child;
        ::sigprocmask(SIG_SETMASK, &mask_, nullptr);
        ::sigaction(SIGPIPE, &brokenPipe_, nullptr);
        // A runner killed outright takes its program along (which stops its daemons).
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != runner) _exit(1);
        if (output_ >= 0) {
            ::dup2(output_, STDOUT_FILENO);
            ::dup2(output_, STDERR_FILENO);
        }
        ::execve(argv_[0], argv_, envp_.data());
        const char* reason = strerrordesc_np(errno);
        [[maybe_unused]] ssize_t n = ::write(2, failed_.data(), failed_.size());
        n = ::write(2, reason, std::strlen(reason));
        n = ::write(2, "\n", 1);
        _exit(127);
    }

  private:
    char** argv_;
    sigset_t mask_;
    struct sigaction brokenPipe_;  // SIGPIPE as the runner was given it
    int output_;
    std::vector<std::string> environment_;
    std::vector<char*> envp_;
    std::string failed_;
};

std::string Describe(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    return std::string("signal ") + (sigabbrev_np(WTERMSIG(status)) ? sigabbrev_np(WTERMSIG(status)) : "?");
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (int status = Parse(argc, argv, options); status >= 0) return status;
    // A write to an output whose reader has gone (the log pipe of a service whose runner
    // was killed) fails rather than ending this runner before it has stopped its program;
    // the program gets SIGPIPE as the runner was given it.
    struct sigaction ignore {}, brokenPipe {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &brokenPipe);
    Log log;
    if (!options.log.empty() && !log.Open(options.log)) {
        std::fprintf(stderr, "velnor-service-runner: cannot open the log %s: %s\n", options.log.c_str(),
                     std::strerror(errno));
        return 1;
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Under a supervisor, the processes whose stop is asked for: the supervisor, and its own
    // runner (which stops a daemon's runner, in the units' order, before the service that
    // supervises it).
    const pid_t parent = ::getppid();
    const pid_t grandparent = ParentOf(parent);
    // The supervisor's end is a stop it asked for: held by a process descriptor, taken while
    // it is still the parent (else it has ended already, and nothing starts).
    int supervisor = -1;
    if (options.supervisor > 0) {
        supervisor = static_cast<int>(::syscall(SYS_pidfd_open, options.supervisor, 0));
        if (supervisor < 0 || ::getppid() != options.supervisor) {
            log.Say("the supervisor %d has ended: %s is not started", static_cast<int>(options.supervisor),
                    options.program[0]);
            return 1;
        }
    }

    // Every signal the runner acts on arrives through one descriptor; the program starts
    // with the mask the runner was given.
    // A signal ignored by whoever started the runner (nohup ignores SIGHUP) would be
    // dropped even while blocked: each is set back to its default first.
    sigset_t handled, previous;
    sigemptyset(&handled);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
        ::signal(signal, SIG_DFL);
        sigaddset(&handled, signal);
    }
    ::sigprocmask(SIG_BLOCK, &handled, &previous);
    const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) {
        std::perror("signalfd");
        return 1;
    }
    // Taken once a stop signal can no longer end the runner before it removes the file.
    PidFile pidFile;
    if (!options.pidFile.empty()) {
        pid_t holder = 0;
        switch (pidFile.Take(options.pidFile, holder)) {
            case PidFile::Taken::Fresh:
                break;
            case PidFile::Taken::AfterUncleanEnd: {
                log.Say("the last run ended unclean: its runner (process %d) ended without its stop "
                        "(killed, or it crashed) and left %s",
                        static_cast<int>(holder), options.pidFile.c_str());
                const size_t slash = options.pidFile.rfind('/');
                const std::string folder = slash == std::string::npos ? "."
                                           : slash == 0               ? "/"
                                                                      : options.pidFile.substr(0, slash);
                for (const std::string& socket : RemoveStaleSockets(folder))
                    log.Say("removed %s, which the last run left and nobody listens on", socket.c_str());
                break;
            }
            case PidFile::Taken::HeldByAnother:
                log.Say("another runner (process %d) holds %s: nothing is started", static_cast<int>(holder),
                        options.pidFile.c_str());
                return 1;
            case PidFile::Taken::Failed:
                log.Say("cannot take the pid file %s: %s", options.pidFile.c_str(), std::strerror(errno));
                return 1;
        }
    }
    Program program(options.program, previous, brokenPipe, log.WriteEnd());
    const char* name = options.program[0];

    bool stopRequested = false;
    int strangerSignal = 0;  // the first stop signal from another process than the parent
    // Takes the stop signals read; true when one came.
    const auto takeStops = [&](bool passReloads, pid_t child) {
        bool stop = false;
        for (signalfd_siginfo info; ::read(signals, &info, sizeof info) == sizeof info;) {
            if (info.ssi_signo == SIGHUP) {
                if (passReloads) ::kill(child, SIGHUP);
            } else if (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM) {
                stop = true;
                const pid_t sender = static_cast<pid_t>(info.ssi_pid);
                if (options.supervisor > 0 && sender != parent && sender != grandparent &&
                    strangerSignal == 0)
                    strangerSignal = static_cast<int>(info.ssi_signo);
            }
        }
        return stop;
    };
    // The descriptors a wait watches: the signals, the program's output, the supervisor.
    const auto waitFor = [&](int timeout) {
        pollfd fds[3] = {{signals, POLLIN, 0}, {log.ReadEnd(), POLLIN, 0}, {supervisor, POLLIN, 0}};
        ::poll(fds, 3, timeout);
        log.Pump();
        if (supervisor >= 0 && fds[2].revents != 0) {
            log.Say("the supervisor %d has ended: stopping %s", static_cast<int>(options.supervisor),
                    name);
            ::close(supervisor);
            supervisor = -1;
            return true;
        }
        return false;
    };
    platform::service::RestartBackoff backoff;
    for (;;) {
        const auto startedAt = Clock::now();
        const pid_t child = program.Start();
        if (child < 0) {
            log.Say("cannot start %s: %s", name, std::strerror(errno));
            return 1;
        }
        int status = 0;
        bool ended = false;
        bool stopSent = false;
        bool refusalTold = false;
        Clock::time_point killAt{}, retryAt{};
        // Waits for the program to end, passing on stops and reloads.
        while (!ended) {
            if (stopRequested && !stopSent && Clock::now() >= retryAt) {
                StopDaemonsBelow(child, log);
                if (::kill(child, SIGTERM) == 0) {
                    stopSent = true;
                    killAt = Clock::now() + kProgramStopLimit;
                } else {
                    // Refused (a guard this runner did not start protects the program):
                    // say so once and ask again until the guard has gone.
                    if (!refusalTold) {
                        log.Say("%s refuses the stop signal (%s); stop its process guard first", name,
                                std::strerror(errno));
                        refusalTold = true;
                    }
                    retryAt = Clock::now() + milliseconds(100);
                }
            }
            if (stopSent && Clock::now() >= killAt) {
                ::kill(child, SIGKILL);
                killAt = Clock::time_point::max();
            }
            int wait = -1;
            if (stopRequested && !stopSent) wait = MillisecondsUntil(retryAt);
            if (stopSent && killAt != Clock::time_point::max()) wait = MillisecondsUntil(killAt);
            if (waitFor(wait)) stopRequested = true;
            if (takeStops(true, child)) stopRequested = true;
            // Reaps the program and whatever orphan ended on its own.
            for (int reaped = 0; !ended;) {
                const pid_t done = ::waitpid(-1, &reaped, WNOHANG);
                if (done <= 0) break;
                if (done == child) {
                    status = reaped;
                    ended = true;
                }
            }
        }
        log.Pump();
        StopOrphans(child, log);

        const bool stoppedByUs = stopSent && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
        const bool failed = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        if (!options.restart || stopRequested || !failed) {
            // A stop that the parent did not ask for is no stop for good: whoever supervises
            // this runner starts it again.
            if (stopSent && strangerSignal != 0) {
                log.Say("%s was stopped at the request of a process other than its supervisor "
                        "(signal %d): it ends as failed", name, strangerSignal);
                return 128 + strangerSignal;
            }
            if (stoppedByUs) return 0;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return 128 + WTERMSIG(status);
        }
        const Clock::duration delay = backoff.After(Clock::now() - startedAt);
        log.Say("%s ended (%s); starting it again in %lld s", name, Describe(status).c_str(),
                static_cast<long long>(std::chrono::duration_cast<seconds>(delay).count()));
        // The pause; a stop now ends the runner.
        const auto restartAt = Clock::now() + delay;
        while (!stopRequested && Clock::now() < restartAt) {
            if (waitFor(MillisecondsUntil(restartAt))) stopRequested = true;
            if (takeStops(false, child)) stopRequested = true;
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
        }
        if (stopRequested) return strangerSignal != 0 ? 128 + strangerSignal : 0;
    }
}
