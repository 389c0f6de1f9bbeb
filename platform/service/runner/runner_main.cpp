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

#include "platform/service_manager.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void OnStop(int) { stopRequested = 1; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [ARGUMENTS...]\n", argv[0]);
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
