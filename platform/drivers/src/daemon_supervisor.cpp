// The supervisor of one driver daemon: starts it, follows its runs and starts it again.
#include "platform/driver_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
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

bool Alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::string Describe(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace

struct DaemonSupervisor::State {
    DaemonDescription daemon;
    Watcher watcher;
    service::RestartBackoff backoff;
    bool viaSystemd = false;
    // The readiness file as last read: the watch asks only whether the file is still that
    // one (each write makes a new file, or at least a new modification time), not for the
    // file's text again.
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

    UniqueFd stopEvent;
    std::thread watch;
    // The runner (or the daemon) of the present run, where systemd does not run; -1 between
    // runs. Set and read under childLock, so that a stop never misses a run being started.
    std::mutex childLock;
    pid_t child = -1;
    std::atomic<bool> started{false};  // a daemon was set going and is watched
    std::atomic<bool> running{false};  // the present run has declared itself ready
    std::atomic<bool> ended{false};    // for good
    std::atomic<bool> stopping{false};
    std::atomic<int> exitStatus{-1};
    // Wakes readiness waiters and a stop the moment something changes.
    mutable std::mutex waitLock;
    std::condition_variable changed;

    void Wake() {
        { std::lock_guard hold(waitLock); }
        changed.notify_all();
    }
    // The watcher hears each change once: a run that is seen to end before its runner
    // does is not told again at the runner's end.
    void Tell(bool now) {
        if (running.exchange(now) == now) return;
        Wake();
        if (watcher) watcher(now);
    }
    void EndForGood() {
        ended = true;
        Wake();
    }
    bool Stopping() const { return stopping.load(); }
    void Log(eventlog::Level level, const std::string& text) const {
        eventlog::Write(kLogSource, level, daemon.name + text);
    }
    // One end of the daemon: logged, the watcher told, its leftovers taken away. A daemon
    // that was stopped on purpose (by this supervisor, by the runner or systemd stopping the
    // service's daemons ahead of it: exit status 0) is said to be stopped, not unavailable.
    void Ended(int status, const std::string& how, bool clean, bool stopped = false) {
        exitStatus = status;
        stopped = stopped || Stopping() || (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
        if (stopped)
            Log(eventlog::Level::Information, " stopped (" + how + ")");
        else
            Log(eventlog::Level::Warning, " is not available (" + how + ")");
        Tell(false);
        if (!clean && !daemon.cleanUp.empty()) {
            const int rc = RunAndWait(daemon.cleanUp);
            if (rc != 0)
                Log(eventlog::Level::Warning, ": what it left could not be taken away (" +
                                                  daemon.cleanUp.front() + " ended with status " +
                                                  std::to_string(rc) + ")");
        }
    }
    // Waits `pause`, or less when a stop comes; false when it did.
    bool Pause(std::chrono::steady_clock::duration pause) {
        pollfd stop{stopEvent.Get(), POLLIN, 0};
        const auto until = std::chrono::steady_clock::now() + pause;
        for (;;) {
            if (Stopping()) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return true;
            ::poll(&stop, 1, static_cast<int>(left.count()) + 1);
        }
    }
    // A readiness file naming a live process; 0 when there is none.
    pid_t ReadyNow() {
        const pid_t pid = ReadyPidNow();
        return Alive(pid) ? pid : 0;
    }
};

namespace {

// How often a daemon's readiness is looked at where the drivers' folder cannot be watched
// (no inotify): the one case with nothing to tell of it.
constexpr int kReadyLookMs = 250;

// Tells of readiness files written into the drivers' folder or taken from it. A folder
// taken away and made again (a daemon makes it where it is missing) is watched anew.
class FolderWatch {
  public:
    FolderWatch() { Add(); }
    // Where nothing can tell of the folder's changes: -1, and Watching is false.
    int Descriptor() const { return fd_.Get(); }
    bool Watching() const { return fd_.Get() >= 0 && watch_ >= 0; }
    // Reads what came; the watch follows a folder that was replaced.
    void Drain() {
        alignas(inotify_event) char buffer[4096];
        bool lost = false;
        for (ssize_t got; fd_ && (got = ::read(fd_.Get(), buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Only the current watch's end counts: the one Add gives up tells its own.
                lost = lost || (event->wd == watch_ && (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (lost) Add();
    }

  private:
    void Add() {
        if (!fd_) fd_.Reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (!fd_) return;
        if (watch_ >= 0) ::inotify_rm_watch(fd_.Get(), watch_);
        watch_ = -1;
        // A folder that is not root's own (a link or another's folder in its place) is not
        // watched: the readiness files are then looked for instead.
        if (EnsureDriverFolder() != 0) return;
        watch_ = ::inotify_add_watch(fd_.Get(), DriverFolder().c_str(),
                                     IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR);
    }

    UniqueFd fd_;
    int watch_ = -1;
};

// The process the readiness file names, held through a descriptor: none unless the file
// still names it once it is held (its number may have been another's by then).
UniqueFd HoldReady(DaemonSupervisor::State& s, pid_t pid) {
    UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (process && s.ReadyNow() != pid) process.Reset();
    return process;
}

// The runner with the daemon under it, in a process group of its own (so that a hard stop
// reaches both), with no signal blocked (the owner may block its stop signals for a thread
// that awaits them); its pid, or -1 with errno.
pid_t Spawn(const DaemonDescription& daemon) {
    std::vector<std::string> arguments;
    if (!daemon.runner.empty()) {
        // The runner stops its daemon once this process has ended, however it ended: no
        // daemon outlives the service that started it.
        arguments.insert(arguments.end(),
                         {daemon.runner, "--supervisor", std::to_string(::getpid())});
    }
    arguments.push_back(daemon.program);
    arguments.insert(arguments.end(), daemon.arguments.begin(), daemon.arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t spawned = -1;
    const int error = ::posix_spawn(&spawned, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return spawned;
}

// True when the process runs `program`: the very file, or the one at its path before an
// upgrade replaced it (only root writes the install folder).
bool RunsProgram(pid_t pid, const std::string& program) {
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    struct stat running {}, installed {};
    if (::stat(exe.c_str(), &running) == 0 && ::stat(program.c_str(), &installed) == 0 &&
        running.st_dev == installed.st_dev && running.st_ino == installed.st_ino)
        return true;
    char link[4096];
    const ssize_t length = ::readlink(exe.c_str(), link, sizeof link - 1);
    return length > 0 && std::string(link, static_cast<size_t>(length)) == program + " (deleted)";
}

// A daemon that an earlier run left running (its service was killed before it could stop
// it): the process its readiness file names, when it runs the daemon's program, is ended
// before another starts, so that two never serve at once. SIGTERM, then SIGKILL after the
// grace time; it is no child of ours, so its end is watched through a process descriptor.
void EndLeftover(const DaemonSupervisor::State& s) {
    const pid_t pid = ReadyPid(s.daemon.name);
    if (pid <= 0) return;
    const UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!process || !RunsProgram(pid, s.daemon.program)) return;
    s.Log(eventlog::Level::Warning,
          " left running by an earlier run (process " + std::to_string(pid) + ") is ended");
    pollfd ended{process.Get(), POLLIN, 0};
    for (const int signal : {SIGTERM, SIGKILL}) {
        if (::syscall(SYS_pidfd_send_signal, process.Get(), signal, nullptr, 0) != 0) return;
        const auto limit = signal == SIGTERM ? kStopGrace : std::chrono::seconds(5);
        while (::poll(&ended, 1, static_cast<int>(limit.count() * 1000)) < 0 && errno == EINTR) {
        }
        if (ended.revents != 0) return;
    }
}

// Runs a program and returns what it wrote on standard output (empty when it cannot run).
std::string OutputOf(std::vector<std::string> arguments) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDOUT_FILENO);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    const int error = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    writeEnd.Reset();
    std::string output;
    if (error == 0) {
        char buffer[256];
        for (ssize_t got; (got = ::read(readEnd.Get(), buffer, sizeof buffer)) != 0;) {
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) break;
            output.append(buffer, static_cast<size_t>(got));
        }
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    return output;
}

// Where systemd does not run: one run after another, each waited for until it is ready and
// until it ends; a failed run is followed by a new one after the back-off pause.
void WatchRuns(const std::shared_ptr<DaemonSupervisor::State>& shared, pid_t first) {
    DaemonSupervisor::State& s = *shared;
    FolderWatch folder;
    pid_t child = first;
    auto startedAt = std::chrono::steady_clock::now();
    for (;;) {
        UniqueFd childFd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
        int status = -1;
        std::string how;
        if (!childFd) {
            // Cannot be watched (cannot happen for a child not yet reaped): ended by force.
            ::kill(-child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            how = "it cannot be watched";
        } else {
            bool told = false;
            bool stopSeen = false;
            // The process the readiness file names, held while it lives, is the run's state
            // from its first readiness on: its end, or the file taken away or naming another,
            // changes the state at once, before the runner's own end.
            UniqueFd ready;
            pid_t readyPid = 0;
            pid_t endedPid = 0;  // seen to end; a zombie still passes for alive
            const auto follow = [&] {
                pid_t pid = s.ReadyNow();
                if (pid == endedPid) pid = 0;
                if (pid != readyPid) {
                    ready = pid != 0 ? HoldReady(s, pid) : UniqueFd();
                    readyPid = ready ? pid : 0;
                }
                told = told || readyPid != 0;
                if (told) s.Tell(readyPid != 0);
            };
            // The run may have declared itself ready before the folder told of anything.
            follow();
            for (;;) {
                pollfd fds[4] = {{childFd.Get(), POLLIN, 0},
                                 {stopSeen ? -1 : s.stopEvent.Get(), POLLIN, 0},
                                 {folder.Descriptor(), POLLIN, 0},
                                 {ready.Get(), POLLIN, 0}};
                // The run's readiness comes through the folder's watch; only where the folder
                // cannot be watched is it looked for now and then.
                const bool looking = !told && !folder.Watching();
                if (::poll(fds, 4, looking ? kReadyLookMs : -1) < 0 && errno != EINTR) break;
                if (fds[0].revents != 0) break;
                // A stop: Stop signals the run, whose end comes through its descriptor.
                if (fds[1].revents != 0) stopSeen = true;
                if (fds[2].revents != 0) folder.Drain();
                if (fds[3].revents != 0) endedPid = readyPid;
                // A stop still tells of the daemon's end, but of no first readiness.
                if (told ? fds[2].revents != 0 || fds[3].revents != 0 : !s.Stopping()) follow();
            }
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            how = Describe(status);
        }
        {
            std::lock_guard hold(s.childLock);
            s.child = -1;
        }
        // A run ended by the stop signal of a stop (the runner had no time to take it) left
        // nothing behind either.
        const bool clean = (WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
                           (s.Stopping() && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
        const bool unavailable = WIFEXITED(status) && WEXITSTATUS(status) == kExitUnavailable;
        auto endedAt = std::chrono::steady_clock::now();
        s.Ended(status, how, clean);
        if (s.Stopping() || clean || unavailable) return s.EndForGood();
        // Started again until it runs, however often it cannot be started. The pause counts
        // from the end: the clean-up's time is part of it.
        for (;;) {
            const auto pause = s.backoff.After(endedAt - startedAt);
            if (!s.Pause(pause - (std::chrono::steady_clock::now() - endedAt)))
                return s.EndForGood();
            std::unique_lock hold(s.childLock);
            if (s.Stopping()) return s.EndForGood();
            // A file left by the run that ended must not pass for this one's readiness.
            ::unlink(ReadyPath(s.daemon.name).c_str());
            startedAt = std::chrono::steady_clock::now();
            child = Spawn(s.daemon);
            if (child > 0) {
                s.child = child;
                hold.unlock();
                s.Log(eventlog::Level::Information, " is started again");
                break;
            }
            const int error = errno;
            hold.unlock();
            endedAt = std::chrono::steady_clock::now();
            s.Ended(-1, "it cannot be started: " + std::string(std::strerror(error)), true);
        }
    }
}

// Under systemd: the unit's own restart brings a failed daemon back; each run is watched
// through the process its readiness file names, and its readiness comes through the
// folder's watch. A unit that systemd gave up on (failed) is started again after the
// back-off pause; one that was stopped (inactive) has ended. Nothing tells of those two
// without a bus client of systemd's, so the unit's state is asked only while no run of it
// is ready: once the first pause after the start or the run's end is over, then after
// pauses that double (up to a minute) while none is; never while a run is ready.
void WatchUnit(const std::shared_ptr<DaemonSupervisor::State>& shared) {
    DaemonSupervisor::State& s = *shared;
    const std::string unit = s.daemon.name + ".service";
    FolderWatch folder;
    auto startedAt = std::chrono::steady_clock::now();
    service::RestartBackoff looks;
    auto checkAt = startedAt + looks.After({});
    for (;;) {
        // Until a run is ready.
        pid_t pid = 0;
        UniqueFd process;
        while (!process) {
            if (s.Stopping()) return s.EndForGood();
            pid = s.ReadyNow();
            if (pid != 0) {
                process = HoldReady(s, pid);
                if (process) break;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= checkAt) {
                checkAt = now + looks.After({});
                const std::string state =
                    OutputOf({"systemctl", "show", "-p", "ActiveState", "--value", unit});
                if (state == "inactive") {
                    // Only a stop of the unit makes it inactive: a failure leaves it failed.
                    s.Ended(-1, "its unit was stopped", true, true);
                    return s.EndForGood();
                }
                if (state == "failed") {
                    // Its kernel facility is missing: nothing to retry.
                    const std::string status =
                        OutputOf({"systemctl", "show", "-p", "ExecMainStatus", "--value", unit});
                    if (status == std::to_string(kExitUnavailable)) {
                        s.Ended(-1, "exit status " + status, true);
                        return s.EndForGood();
                    }
                    if (!s.Pause(s.backoff.After(now - startedAt))) return s.EndForGood();
                    RunAndWait({"systemctl", "reset-failed", unit});
                    startedAt = std::chrono::steady_clock::now();
                    looks = service::RestartBackoff();
                    checkAt = startedAt + looks.After({});
                    if (RunAndWait({"systemctl", "start", unit}) == 0)
                        s.Log(eventlog::Level::Information, " is started again");
                    continue;
                }
            }
            // The folder tells of a readiness file, and the pause of the next look at the unit
            // ends the wait; where the folder cannot be watched, the file is looked for too.
            const auto untilCheck =
                std::chrono::duration_cast<std::chrono::milliseconds>(checkAt - now).count() + 1;
            const int wait =
                int(folder.Watching() ? untilCheck : std::min<int64_t>(untilCheck, kReadyLookMs));
            pollfd fds[2] = {{s.stopEvent.Get(), POLLIN, 0}, {folder.Descriptor(), POLLIN, 0}};
            ::poll(fds, 2, wait);
            if (fds[1].revents != 0) folder.Drain();
        }
        s.Tell(true);
        // Its readiness file taken away ends its state at once; its process's end ends the
        // run.
        pollfd fds[3] = {{process.Get(), POLLIN, 0}, {s.stopEvent.Get(), POLLIN, 0},
                         {folder.Descriptor(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents != 0 || fds[1].revents != 0) break;
            folder.Drain();
            fds[2].fd = folder.Descriptor();
            s.Tell(s.ReadyNow() == pid);
        }
        if (fds[0].revents == 0) {  // a stop: the unit is stopped by Stop
            s.Tell(false);
            return s.EndForGood();
        }
        // Its unit tells a stop from a failure once it has settled: a stopped unit goes
        // inactive, a failed one is restarted or fails (its ExecStopPost takes away the rest
        // either way). Asked only at a run's end, for a few seconds at most.
        std::string state = "deactivating";
        for (int look = 0; look < 50 && state == "deactivating" && !s.Stopping(); ++look) {
            state = OutputOf({"systemctl", "show", "-p", "ActiveState", "--value", unit});
            if (state == "deactivating") s.Pause(std::chrono::milliseconds(100));
        }
        if (state == "inactive") {
            s.Ended(-1, "its unit was stopped", true, true);
            return s.EndForGood();
        }
        s.Ended(-1, "its process ended", true);
        // systemd restarts it or gives up on it: it is asked after the first pause, unless
        // the next run is ready before.
        looks = service::RestartBackoff();
        checkAt = std::chrono::steady_clock::now() + looks.After({});
    }
}

}  // namespace

DaemonSupervisor::DaemonSupervisor(DaemonDescription daemon, Watcher watcher,
                                   service::RestartBackoff backoff)
    : state_(std::make_shared<State>()) {
    state_->daemon = std::move(daemon);
    state_->watcher = std::move(watcher);
    state_->backoff = backoff;
}

DaemonSupervisor::~DaemonSupervisor() { Stop(); }

int DaemonSupervisor::Start() {
    State& s = *state_;
    if (s.stopEvent) return EALREADY;
    s.stopEvent.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s.stopEvent) return errno;
    const auto fail = [&s](const std::string& how, int error) {
        s.Ended(-1, how, true);
        s.EndForGood();
        return error;
    };
    if (int error = EnsureDriverFolder(); error != 0)
        return fail("its folder cannot be made: error " + std::to_string(error), error);
    s.viaSystemd = service::SystemdManages();
    if (s.viaSystemd) {
        if (RunAndWait({"systemctl", "start", s.daemon.name + ".service"}) != 0)
            return fail("systemctl start failed", ECHILD);
        s.started = true;
        s.watch = std::thread([state = state_] { WatchUnit(state); });
        return 0;
    }
    // What an earlier run left is ended; its file must not pass for this one's readiness.
    EndLeftover(s);
    ::unlink(ReadyPath(s.daemon.name).c_str());
    std::lock_guard hold(s.childLock);
    const pid_t spawned = Spawn(s.daemon);
    if (spawned < 0) {
        const int error = errno;
        return fail("it cannot be started: " + std::string(std::strerror(error)), error);
    }
    s.child = spawned;
    s.started = true;
    s.watch = std::thread([state = state_, spawned] { WatchRuns(state, spawned); });
    return 0;
}

// Kept by the watch from the events of the run (its readiness, its process's end, its
// readiness file taken away): asked at every status request, it probes nothing.
bool DaemonSupervisor::IsRunning() const { return state_->started && state_->running; }

bool DaemonSupervisor::WaitReady(std::chrono::milliseconds timeout) const {
    State& s = *state_;
    std::unique_lock hold(s.waitLock);
    s.changed.wait_for(hold, timeout, [&s] { return s.running || s.ended || s.stopping; });
    hold.unlock();
    return IsRunning();
}

bool DaemonSupervisor::HasEnded() const { return state_->ended; }

void DaemonSupervisor::Stop() {
    State& s = *state_;
    if (!s.watch.joinable()) return;
    pid_t child;
    {
        std::lock_guard hold(s.childLock);
        s.stopping = true;
        child = s.child;
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(s.stopEvent.Get(), &one, sizeof one);
    s.Wake();
    if (s.viaSystemd) {
        s.watch.join();
        RunAndWait({"systemctl", "stop", s.daemon.name + ".service"});
        return;
    }
    if (child > 0) {
        ::kill(child, SIGTERM);
        // The watch reaps it; wait for that, then use force.
        std::unique_lock hold(s.waitLock);
        if (!s.changed.wait_for(hold, kStopGrace, [&s] { return s.ended.load(); })) {
            hold.unlock();
            std::lock_guard childHold(s.childLock);
            if (s.child > 0) ::kill(-s.child, SIGKILL);
        }
    }
    s.watch.join();
}

int DaemonSupervisor::ExitStatus() const { return state_->exitStatus; }

}  // namespace platform::drivers
