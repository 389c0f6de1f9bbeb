// The ground the driver daemons (file filter, network filter, process guard) share.
//
// Folder: the daemons' ports, their device socket and their readiness files live in one
// folder, $VELNOR_ROOT/run/velnor/drivers, owned by root and mode 0700, so only root
// reaches them; a daemon accepts a peer on its sockets only when the peer's uid is 0.
//
// Units: each daemon is a systemd unit of its own, bound to the protection service (the
// service starts it; it stops whenever the service stops or fails) and ordered after it,
// so that at shutdown (stop runs in reverse order) a daemon stops before the service and
// the service's stop is never refused by the process guard. Where systemd does not run,
// the supervisor starts the daemon under velnor-service-runner instead.
//
// Readiness: a daemon that is working writes its process id to <folder>/<name>.ready
// (atomically, on its own once set up) and removes the file when it ends.
//
// Results are 0 or an errno value unless said otherwise; nothing throws.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/service_manager.h"
#include "platform/unique_fd.h"

namespace platform::drivers {

inline constexpr std::string_view kDriverFolder = "/run/velnor/drivers";  // 0700, root

// Exit status of a daemon whose kernel facility is missing: nothing to retry.
inline constexpr int kExitUnavailable = 3;

// The folder under the root prefix.
std::string DriverFolder();
// Creates the folder (and its parents) or repairs its mode to 0700. Refuses (EPERM) a
// folder that is a symbolic link or not owned by the caller's uid (root in service).
int EnsureDriverFolder();
// True when the connected Unix socket's peer runs as uid 0.
bool PeerIsRoot(int socketFd);
// A daemon's port: a non-blocking SOCK_SEQPACKET socket listening at `path` (in the driver
// folder), mode 0600 from its making, any socket left there before replaced. 0 or an errno
// value, the reason in *error.
int ListenOnPort(const std::string& path, UniqueFd* listener, std::string* error);
// A blocking connection to the port at `path`, kept only when the daemon behind it runs as
// root; invalid (errno set, EPERM for another peer) otherwise.
UniqueFd ConnectToPort(const std::string& path);

// One message of the given pieces on a Unix socket, with a descriptor beside it
// (SCM_RIGHTS) unless `passFd` is -1; `flags` as for sendmsg. The bytes sent, or -1 with
// errno (an interrupted call is retried).
ssize_t SendWithDescriptor(int socketFd, std::span<const iovec> pieces, int passFd, int flags);
// One message into `buffer`; the first descriptor that came with it goes to *passedFd (-1
// when none), any other is closed (all of them when passedFd is null). `flags` as for recvmsg (MSG_CMSG_CLOEXEC is added);
// *messageFlags, when given, receives the message's flags (MSG_TRUNC, MSG_CTRUNC). The
// bytes received, or -1 with errno (an interrupted call is retried).
ssize_t ReceiveWithDescriptor(int socketFd, void* buffer, size_t size, int* passedFd, int flags,
                              int* messageFlags = nullptr);
// The same with any number of descriptors: each one given goes beside the message (at most
// kMaxPassedDescriptors), and each one that came is kept in *passed, in order.
inline constexpr size_t kMaxPassedDescriptors = 4;
ssize_t SendWithDescriptors(int socketFd, std::span<const iovec> pieces, std::span<const int> passFds, int flags);
ssize_t ReceiveWithDescriptors(int socketFd, void* buffer, size_t size, std::vector<UniqueFd>* passed, int flags,
                               int* messageFlags = nullptr);

// Readiness file of a daemon: written by the daemon, read by the supervisor.
std::string ReadyPath(const std::string& name);
int WriteReady(const std::string& name);  // this process's id
// The process id a daemon's readiness file holds, or 0 when there is none.
pid_t ReadyPid(const std::string& name);
void RemoveReady(const std::string& name);

// The daemon a daemon program serves: Run() until Stop(), which a signal handler calls, so
// it may only do what is safe there.
class ServedDaemon {
public:
    virtual ~ServedDaemon() = default;
    virtual int Run() = 0;
    virtual void Stop() = 0;
};

template <class Daemon>
class ServedAs final : public ServedDaemon {
public:
    explicit ServedAs(std::unique_ptr<Daemon> daemon) : daemon_(std::move(daemon)) {}
    int Run() override { return daemon_->Run(); }
    void Stop() override { daemon_->Stop(); }

private:
    std::unique_ptr<Daemon> daemon_;
};

template <class Daemon>
std::unique_ptr<ServedDaemon> Serve(std::unique_ptr<Daemon> daemon) {
    if (!daemon) return nullptr;
    return std::make_unique<ServedAs<Daemon>>(std::move(daemon));
}

// Makes the daemon; on failure null, with the reason and whether the kernel facility is
// missing (nothing to retry).
using DaemonFactory = std::function<std::unique_ptr<ServedDaemon>(std::string& error, bool& unavailable)>;

// The life of a daemon program once its options are read: the driver folder made (unless
// `makeFolder` is false), SIGTERM and SIGINT stop it, SIGPIPE ignored; the readiness file
// written while Run() serves, since it may lie on a file system the daemon itself watches;
// log lines "<what> is ready", "<what> stopped", "<what> is not available: <reason>" under
// `name`; the readiness removed at the end. Returns the exit status: 0 after a stop that
// the process which started the daemon sent (its runner, or systemd), 128 + the signal
// after one that another process sent (StopStatus), kExitUnavailable, or 1.
int ServeDaemon(const std::string& name, const std::string& what, bool makeFolder,
                const DaemonFactory& create);

// Only the daemon's supervisor may stop it for good: a stop signal from any other process
// (root's kill from a shell, another program) stops it all the same, but as a failure, so
// that its supervisor (the runner's supervisor, or systemd's Restart=) starts it again, and
// protection never stays off because someone other than its supervisor asked. A daemon
// that reads its stop signals itself compares the sender with its parent as it started and
// ends through this: logs the stop under `name` and returns 128 + `signal`.
int StopStatus(const std::string& name, const std::string& what, int signal, pid_t sender);

struct DaemonDescription {
    std::string name;                // unit and readiness name: "vprocguard"
    std::string displayName;         // "Velnor Process Guard"
    std::string program;             // absolute path of the daemon program
    std::vector<std::string> arguments;
    std::string runner;              // velnor-service-runner, where systemd does not run
    // Run (program and arguments) after the daemon ended other than by a clean stop, before
    // it is started again: takes away what a killed daemon left (the network filter's
    // firewall chains). The unit runs it after every end. Empty: nothing to take away.
    std::vector<std::string> cleanUp;
    // The unit's sandbox lines (service::UnitDescription::sandbox).
    std::vector<std::string> sandbox;
};

// A daemon installed beside the service program: folder/name, started under
// folder/velnor-service-runner where systemd does not run. The service passes the folder
// of its own executable.
DaemonDescription DaemonBeside(const std::string& folder, const std::string& name,
                               const std::string& displayName);

// The daemon's unit: bound to the service (started by it, stopped with it, never at boot on
// its own) and ordered after it (so stopped before it); restarted after any end but
// systemd's own stop (Restart=always: only the manager stops it for good), but not when it
// exits with kExitUnavailable; its clean-up run after each end; its sandbox.
service::UnitDescription DaemonUnit(const DaemonDescription& daemon);

// Starts one daemon, watches it and starts it again when it fails. Through systemd when it
// manages the system, else as a child of this process under the runner.
//
// A daemon that fails (any end but exit status 0, the end of a stop it was asked for, and
// kExitUnavailable) is started again after a pause that grows while it keeps failing
// (service::RestartBackoff); under systemd the unit restarts it, and the supervisor starts a
// unit that systemd gave up on (failed) again after that pause. A daemon that stops cleanly,
// whose kernel facility is missing, or that this supervisor stops has ended for good.
//
// Each end is logged, source "VelnorEvent": "<name> stopped (<how>)" after Stop and after
// a stop on purpose by another (exit status 0: the runner stopping the service's daemons
// first; under systemd, its unit stopped), else "<name> is not available (<how>)"; a start
// after a failure as "<name> is started again"; a
// daemon that did not end cleanly has its clean-up run. The watcher hears each change of
// the state once: true each time the daemon has (again) declared itself ready, false as
// soon as that run's process ends or its readiness file is taken away (before its runner's
// end, which is not told again).
//
// Thread contract: Start, Stop and the destructor from one owning thread; IsRunning,
// WaitReady, HasEnded and ExitStatus from any thread. The watcher runs on the watch thread,
// one call at a time.
class DaemonSupervisor {
public:
    using Watcher = std::function<void(bool running)>;

    explicit DaemonSupervisor(DaemonDescription daemon, Watcher watcher = {},
                              service::RestartBackoff backoff = service::RestartBackoff());
    ~DaemonSupervisor();  // Stop()
    DaemonSupervisor(const DaemonSupervisor&) = delete;
    DaemonSupervisor& operator=(const DaemonSupervisor&) = delete;

    // Once per object: EALREADY after the first call. 0 when the daemon was set going (its
    // readiness follows, see WaitReady); an errno value, logged as unavailable, when not.
    int Start();
    // True while the daemon runs and has declared itself ready: the state the watch keeps
    // from its events, read without a system call.
    bool IsRunning() const;
    // Waits until the daemon is ready (true), or until it has ended for good, a stop has
    // begun or the time ran out (false); an end for good or a stop ends the wait at once.
    bool WaitReady(std::chrono::milliseconds timeout) const;
    // True once the daemon has ended for good (or could not be started at all).
    bool HasEnded() const;
    // Stops the daemon (SIGTERM, SIGKILL after the grace time) and waits for it; nothing is
    // started again afterwards.
    void Stop();
    // The wait status of the daemon's last end (its runner's where systemd does not run; -1
    // before its first end, or when there is none to tell).
    int ExitStatus() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// After serving a request, a daemon or its client may look for the next one without
// sleeping: platform/spin_policy.h says when and how long.

}  // namespace platform::drivers
