// velnor-service-runner PROGRAM [ARGUMENTS...]
//
// Starts PROGRAM in service mode the way the service manager would, where systemd does not
// run (containers, CI, a developer's shell): in the foreground, with the runner variable
// set so the program knows a manager started it. SIGINT or SIGTERM to the runner stops
// the program (SIGTERM, then SIGKILL after ten seconds). The runner's exit status is the
// program's; a program ended by the runner's stop counts as a clean stop.
//
// Daemons the program started under runners of their own (the driver daemons, where
// systemd does not run) are stopped before the program, as systemd stops their units,
// which are ordered after the service's: the process guard refuses every signal to the
// service while it runs, so the service can only be stopped once its guard has gone.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/service_manager.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void OnStop(int) { stopRequested = 1; }

// How long the daemons' runners have to end (theirs kill their daemon after ten seconds).
constexpr auto kDaemonStopLimit = std::chrono::seconds(20);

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

// True when the process runs the same program file as this runner.
bool RunsThisProgram(pid_t pid) {
    struct stat mine {}, theirs {};
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    return ::stat("/proc/self/exe", &mine) == 0 && ::stat(exe.c_str(), &theirs) == 0 &&
           mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

// Stops the runners below the program (each stops its daemon) and waits for them to end.
void StopDaemonsBelow(pid_t program) {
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
    const auto deadline = std::chrono::steady_clock::now() + kDaemonStopLimit;
    size_t ended = 0;
    while (ended < running.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (::poll(running.data(), running.size(), static_cast<int>(left.count())) < 0 &&
            errno != EINTR)
            break;
        ended = 0;
        for (pollfd& entry : running) {
            if (entry.revents != 0) entry.events = 0;
            if (entry.events == 0) ++ended;
        }
    }
    for (const pollfd& entry : running) ::close(entry.fd);
}

constexpr char kUsage[] =
    "Usage: velnor-service-runner PROGRAM [ARGUMENTS...]\n"
    "\n"
    "Runs PROGRAM in the foreground as the service manager would start a service, for\n"
    "machines without systemd (containers, CI, a developer's shell). Ctrl-C (SIGINT) or\n"
    "SIGTERM stops the program: SIGTERM first, SIGKILL ten seconds later. Daemons the\n"
    "program started under this runner are stopped before it.\n"
    "\n"
    "Exit status: the program's own; 0 when the runner's stop ended it; 128 + the signal when\n"
    "a signal of another kind ended it; 127 when PROGRAM cannot be started; 2 for bad\n"
    "arguments.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 2) {
        std::fputs("velnor-service-runner: no program to run\n(--help shows the usage)\n", stderr);
        return 2;
    }
    if (argv[1][0] == '-') {
        std::fprintf(stderr, "velnor-service-runner: unknown option %s\n(--help shows the usage)\n",
                     argv[1]);
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // The program's environment and the words of a failure are made before the fork: the
    // child makes only async-signal-safe calls until its exec.
    const std::string marker = std::string(platform::service::kRunnerVariable) + "=";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, marker.c_str(), marker.size()) != 0) environment.emplace_back(*entry);
    }
    environment.push_back(marker + "1");
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string failed = std::string(argv[1]) + ": ";

    pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        execve(argv[1], argv + 1, envp.data());
        const char* reason = strerrordesc_np(errno);
        [[maybe_unused]] ssize_t n = write(2, failed.data(), failed.size());
        n = write(2, reason, std::strlen(reason));
        n = write(2, "\n", 1);
        _exit(127);
    }

    int status = 0;
    bool stopSent = false;
    bool refusalTold = false;
    int waitedAfterStop = 0;
    for (;;) {
        pid_t done = waitpid(child, &status, stopRequested ? WNOHANG : 0);
        if (done == child) break;
        if (done < 0 && errno != EINTR) {
            std::perror("waitpid");
            return 1;
        }
        if (stopRequested && !stopSent) {
            StopDaemonsBelow(child);
            if (kill(child, SIGTERM) == 0) {
                stopSent = true;
            } else {
                // Refused (a guard this runner did not start protects the program): say
                // so once and ask again until the guard has gone.
                if (!refusalTold) {
                    std::fprintf(stderr,
                                 "velnor-service-runner: %s refuses the stop signal (%s); "
                                 "stop its process guard first\n",
                                 argv[1], std::strerror(errno));
                    refusalTold = true;
                }
                usleep(100 * 1000);
            }
        } else if (stopSent) {
            if (++waitedAfterStop > 100) kill(child, SIGKILL);
            usleep(100 * 1000);
        }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status) && stopSent && WTERMSIG(status) == SIGTERM) return 0;
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
