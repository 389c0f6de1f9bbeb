#include "platform/driver_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/event_log.h"
#include "platform/locations.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace platform::drivers {
namespace {

constexpr std::string_view kLogSource = "VelnorEvent";
// How long a daemon has to end after SIGTERM before it is killed.
constexpr std::chrono::seconds kStopGrace{15};
// How often the supervisor asks systemd whether a daemon it started still runs.
constexpr int kSystemdCheckMs = 2000;

int MakeParents(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string partial = path.substr(0, slash);
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    }
    return 0;
}

// Runs a program with arguments and waits: its exit status, or -1.
int RunAndWait(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

pid_t ReadyPid(const std::string& name) {
    UniqueFd fd(::open(ReadyPath(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return 0;
    char text[32] = {};
    ssize_t got = ::read(fd.Get(), text, sizeof text - 1);
    if (got <= 0) return 0;
    long pid = std::strtol(text, nullptr, 10);
    return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

namespace {

bool Alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::string Describe(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace

std::string DriverFolder() { return UnderRoot(kDriverFolder); }

int EnsureDriverFolder() {
    std::string folder = DriverFolder();
    if (int error = MakeParents(folder); error != 0) return error;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return errno;
    // Someone else's folder or a link planted in its place is never used.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return EPERM;
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return errno;
    return 0;
}

bool PeerIsRoot(int socketFd) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return length == sizeof credentials && credentials.uid == 0;
}

ssize_t SendWithDescriptor(int socketFd, std::span<const iovec> pieces, int passFd, int flags) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces.data());
    message.msg_iovlen = pieces.size();
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (passFd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &passFd, sizeof(int));
    }
    ssize_t sent;
    do sent = ::sendmsg(socketFd, &message, flags);
    while (sent < 0 && errno == EINTR);
    return sent;
}

ssize_t ReceiveWithDescriptor(int socketFd, void* buffer, size_t size, int* passedFd, int flags, int* messageFlags) {
    if (passedFd) *passedFd = -1;
    iovec io{buffer, size};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do got = ::recvmsg(socketFd, &message, flags | MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    if (got < 0) return got;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            if (passedFd && *passedFd < 0) *passedFd = fd;
            else ::close(fd);
        }
    }
    if (messageFlags) *messageFlags = message.msg_flags;
    return got;
}

std::string ReadyPath(const std::string& name) { return DriverFolder() + "/" + name + ".ready"; }

int WriteReady(const std::string& name) {
    if (int error = EnsureDriverFolder(); error != 0) return error;
    std::string path = ReadyPath(name);
    std::string partial = path + ".partial";
    ::unlink(partial.c_str());
    UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return errno;
    std::string text = std::to_string(::getpid()) + "\n";
    if (::write(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        int error = errno != 0 ? errno : EIO;
        ::unlink(partial.c_str());
        return error;
    }
    if (::rename(partial.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(partial.c_str());
        return error;
    }
    return 0;
}

void RemoveReady(const std::string& name) {
    // Only our own file: a newer instance may have replaced it.
    if (ReadyPid(name) == ::getpid()) ::unlink(ReadyPath(name).c_str());
}

DaemonDescription DaemonBeside(const std::string& folder, const std::string& name,
                               const std::string& displayName) {
    return {name, displayName, folder + "/" + name, {}, folder + "/velnor-service-runner"};
}

service::UnitDescription DaemonUnit(const DaemonDescription& daemon) {
    service::UnitDescription unit;
    unit.name = daemon.name;
    unit.displayName = daemon.displayName;
    unit.program = daemon.program;
    unit.after = "VelnorService.service";
    unit.noRestartStatus = kExitUnavailable;
    return unit;
}

struct DaemonSupervisor::State {
    DaemonDescription daemon;
    ExitCallback onExit;
    bool viaSystemd = false;
    // The readiness file as last read: a status asks only whether the file is still that
    // one (each write makes a new file, or at least a new modification time) and whether
    // the process it names still lives, not for the file's text again.
    struct ReadyFile {
        dev_t device = 0;
        ino_t inode = 0;
        struct timespec modified {};
        off_t size = -1;
        pid_t pid = 0;
    };
    std::mutex readyLock;
    ReadyFile ready;  // guarded by readyLock

    pid_t ReadyPidNow() {
        struct stat info {};
        if (::stat(ReadyPath(daemon.name).c_str(), &info) != 0) return 0;
        std::lock_guard hold(readyLock);
        if (info.st_dev != ready.device || info.st_ino != ready.inode ||
            info.st_size != ready.size || info.st_mtim.tv_sec != ready.modified.tv_sec ||
            info.st_mtim.tv_nsec != ready.modified.tv_nsec) {
            ready = {info.st_dev, info.st_ino, info.st_mtim, info.st_size,
                     ReadyPid(daemon.name)};
        }
        return ready.pid;
    }
    std::atomic<pid_t> child{-1};  // the runner (or the daemon), where systemd does not run
    UniqueFd stopEvent;
    std::thread watcher;
    std::atomic<bool> ended{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> started{false};  // a daemon was set going and is watched
    std::atomic<int> exitStatus{-1};
    std::once_flag reported;
    // Wakes readiness waiters the moment the daemon ends or a stop begins.
    std::mutex waitLock;
    std::condition_variable changed;

    void Wake() {
        { std::lock_guard hold(waitLock); }
        changed.notify_all();
    }

    void Ended(int status, const std::string& how) {
        exitStatus = status;
        std::call_once(reported, [&] {
            if (stopping)
                eventlog::Write(kLogSource, eventlog::Level::Information,
                                daemon.name + " stopped (" + how + ")");
            else
                eventlog::Write(kLogSource, eventlog::Level::Warning,
                                daemon.name + " is not available (" + how + ")");
            if (onExit) onExit(status);
        });
        ended = true;
        Wake();
    }
};

DaemonSupervisor::DaemonSupervisor(DaemonDescription daemon, ExitCallback onExit)
    : state_(std::make_shared<State>()) {
    state_->daemon = std::move(daemon);
    state_->onExit = std::move(onExit);
}

DaemonSupervisor::~DaemonSupervisor() { Stop(); }

int DaemonSupervisor::Start() {
    State& s = *state_;
    if (s.stopEvent) return EALREADY;
    s.stopEvent.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s.stopEvent) return errno;
    if (int error = EnsureDriverFolder(); error != 0) {
        s.Ended(-1, "its folder cannot be made: error " + std::to_string(error));
        return error;
    }
    s.viaSystemd = service::SystemdManages();
    if (s.viaSystemd) {
        int status = RunAndWait({"systemctl", "start", s.daemon.name + ".service"});
        if (status != 0) {
            s.Ended(status, "systemctl start failed");
            return ECHILD;
        }
        s.started = true;
        s.watcher = std::thread([state = state_] {
            pollfd stop{state->stopEvent.Get(), POLLIN, 0};
            while (::poll(&stop, 1, kSystemdCheckMs) == 0) {
                if (RunAndWait({"systemctl", "is-active", "--quiet", state->daemon.name + ".service"}) != 0) {
                    state->Ended(-1, "its unit is no longer active");
                    return;
                }
            }
        });
        return 0;
    }

    // A file left by an earlier run must not pass for this one's readiness.
    ::unlink(ReadyPath(s.daemon.name).c_str());
    std::vector<std::string> arguments;
    if (!s.daemon.runner.empty()) arguments.push_back(s.daemon.runner);
    arguments.push_back(s.daemon.program);
    arguments.insert(arguments.end(), s.daemon.arguments.begin(), s.daemon.arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // A group of its own, so a hard stop reaches the runner and the daemon under it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The owner may block its stop signals for a thread that awaits them: the daemon
    // starts with none blocked, or a SIGTERM would never reach it.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t spawned = -1;
    int error = ::posix_spawn(&spawned, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        s.Ended(-1, "it cannot be started: " + std::string(std::strerror(error)));
        return error;
    }
    s.child = spawned;
    UniqueFd childFd(static_cast<int>(::syscall(SYS_pidfd_open, spawned, 0)));
    if (!childFd) {
        int openError = errno;
        ::kill(-spawned, SIGKILL);
        ::waitpid(spawned, nullptr, 0);
        s.child = -1;
        s.Ended(-1, "it cannot be watched");
        return openError;
    }
    s.started = true;
    s.watcher = std::thread([state = state_, childFd = std::move(childFd)] {
        pollfd fds[2] = {{childFd.Get(), POLLIN, 0}, {state->stopEvent.Get(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            if (fds[0].revents != 0 || fds[1].revents != 0) break;
        }
        if (fds[0].revents == 0) return;  // stopping: Stop reaps the child itself
        int status = 0;
        while (::waitpid(state->child, &status, 0) < 0 && errno == EINTR) {
        }
        state->child = -1;
        state->Ended(status, Describe(status));
    });
    return 0;
}

bool DaemonSupervisor::IsRunning() const {
    if (!state_->started || state_->ended) return false;
    return Alive(state_->ReadyPidNow());
}

bool DaemonSupervisor::WaitReady(std::chrono::milliseconds timeout) const {
    State& s = *state_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto over = [&s] { return s.ended || s.stopping; };
    std::unique_lock hold(s.waitLock);
    for (;;) {
        // The readiness file has no signal of its own: it is looked at every 10 ms, but an
        // end or a stop is seen at once.
        hold.unlock();
        if (IsRunning()) return true;
        hold.lock();
        if (over() || std::chrono::steady_clock::now() >= deadline) return false;
        s.changed.wait_until(hold, std::min(deadline, std::chrono::steady_clock::now() +
                                                          std::chrono::milliseconds(10)),
                             over);
    }
}

bool DaemonSupervisor::HasEnded() const { return state_->ended; }

void DaemonSupervisor::Stop() {
    State& s = *state_;
    if (!s.watcher.joinable()) return;
    s.stopping = true;
    s.Wake();
    if (s.viaSystemd) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(s.stopEvent.Get(), &one, sizeof one);
        s.watcher.join();
        RunAndWait({"systemctl", "stop", s.daemon.name + ".service"});
        return;
    }
    pid_t child = s.child;
    if (child > 0 && !s.ended) {
        ::kill(child, SIGTERM);
        // The watcher reaps it; wait for that, then use force.
        auto deadline = std::chrono::steady_clock::now() + kStopGrace;
        while (!s.ended && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!s.ended) ::kill(-child, SIGKILL);
    }
    s.watcher.join();
}

int DaemonSupervisor::ExitStatus() const { return state_->ended ? state_->exitStatus.load() : -1; }

}  // namespace platform::drivers
