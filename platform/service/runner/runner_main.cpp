// velnor-service-runner PROGRAM [ARGUMENTS...]
//
// Starts PROGRAM in service mode the way the service manager would, where systemd does not
// run (containers, CI, a developer's shell): in the foreground, with the runner variable
// set so the program knows a manager started it. SIGINT or SIGTERM to the runner stops
// the program (SIGTERM, then SIGKILL after ten seconds). The runner's exit status is the
// program's; a program ended by the runner's stop counts as a clean stop.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/service_manager.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void OnStop(int) { stopRequested = 1; }

constexpr char kUsage[] =
    "Usage: velnor-service-runner PROGRAM [ARGUMENTS...]\n"
    "\n"
    "Runs PROGRAM in the foreground as the service manager would start a service, for\n"
    "machines without systemd (containers, CI, a developer's shell). Ctrl-C (SIGINT) or\n"
    "SIGTERM stops the program: SIGTERM first, SIGKILL ten seconds later.\n"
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

    pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        setenv(platform::service::kRunnerVariable, "1", 1);
        execv(argv[1], argv + 1);
        std::perror(argv[1]);
        _exit(127);
    }

    int status = 0;
    bool stopSent = false;
    int waitedAfterStop = 0;
    for (;;) {
        pid_t done = waitpid(child, &status, stopRequested && stopSent ? WNOHANG : 0);
        if (done == child) break;
        if (done < 0 && errno != EINTR) {
            std::perror("waitpid");
            return 1;
        }
        if (stopRequested && !stopSent) {
            kill(child, SIGTERM);
            stopSent = true;
        } else if (stopSent) {
            if (++waitedAfterStop > 100) kill(child, SIGKILL);
            usleep(100 * 1000);
        }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status) && stopSent && WTERMSIG(status) == SIGTERM) return 0;
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
