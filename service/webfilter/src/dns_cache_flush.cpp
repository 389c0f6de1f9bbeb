// FlushDnsCaches: empties the system's DNS caches through the programs of the resolvers that
// keep them, each run by its absolute path with an argument list (no shell), its output
// dropped and its wait bounded.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/locations.h"
#include "platform/spawn_attributes.h"
#include "platform/unique_fd.h"
#include "velnor/webfilter/web_filter.h"

extern char** environ;

namespace Velnor::NetFilter {

namespace {

bool Exists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

bool IsProgram(const std::string& path) {
    return !path.empty() && path.front() == '/' && ::access(path.c_str(), X_OK) == 0;
}

// Waits for the child up to `within`; a child still running then is killed. The exit status,
// or -1 when it did not end by itself.
int WaitBounded(pid_t child, std::chrono::milliseconds within) {
    const platform::UniqueFd pidfd(int(::syscall(SYS_pidfd_open, child, 0)));
    const auto deadline = std::chrono::steady_clock::now() + within;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 && errno != EINTR) return -1;  // not ours to wait for (any more)
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (pidfd) {
            pollfd ready{pidfd.Get(), POLLIN, 0};
            ::poll(&ready, 1, int(left.count()));
        } else {
            // Kernels without pidfd_open: look again shortly.
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
    // Still ours: not yet waited for.
    ::kill(child, SIGKILL);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

// Runs the program with the arguments; true when it ended with status 0 in time. It gets
// nothing of the service but its environment: standard streams on /dev/null, no other
// descriptor, an empty signal mask and default signal actions.
bool Run(const std::vector<std::string>& argv, std::chrono::milliseconds within) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&files, 3);
    platform::DefaultSignalsSpawnAttributes attributes;
    pid_t child = -1;
    const int failed = ::posix_spawn(&child, args[0], &files, attributes.Get(), args.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (failed != 0) return false;
    return WaitBounded(child, within) == 0;
}

}  // namespace

DnsFlushOutcome FlushDnsCaches(const DnsCacheTools& tools) {
    DnsFlushOutcome outcome;
    auto note = [&](const char* cache, bool flushed) {
        (flushed ? outcome.flushed : outcome.failed).push_back(cache);
    };
    if (Exists(tools.resolvedRunning)) {
        // resolvectl where it is installed; otherwise the same call over D-Bus by busctl.
        std::string resolvectl;
        for (const std::string& path : tools.resolvectl)
            if (IsProgram(path)) {
                resolvectl = path;
                break;
            }
        if (!resolvectl.empty()) {
            note("systemd-resolved", Run({resolvectl, "flush-caches"}, tools.wait));
        } else if (IsProgram(tools.busctl)) {
            note("systemd-resolved",
                 Run({tools.busctl, "--system", "call", "org.freedesktop.resolve1",
                      "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager",
                      "FlushCaches"},
                     tools.wait));
        } else {
            note("systemd-resolved", false);
        }
    }
    if (Exists(tools.nscdSocket)) {
        note("nscd", IsProgram(tools.nscd) && Run({tools.nscd, "--invalidate=hosts"}, tools.wait));
    }
    return outcome;
}

DnsCacheTools SystemDnsCacheTools() {
    DnsCacheTools tools;
    for (std::string* path : {&tools.resolvedRunning, &tools.busctl, &tools.nscdSocket, &tools.nscd})
        *path = platform::UnderRoot(*path);
    for (std::string& path : tools.resolvectl) path = platform::UnderRoot(path);
    return tools;
}

std::string DescribeDnsFlush(const DnsFlushOutcome& outcome) {
    auto join = [](const std::vector<std::string>& names) {
        std::string text;
        for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
        return text;
    };
    if (outcome.flushed.empty() && outcome.failed.empty())
        return "DNS cache flush: no system DNS cache found";
    std::string line = "DNS cache flush:";
    if (!outcome.flushed.empty()) line += " flushed " + join(outcome.flushed) + ";";
    if (!outcome.failed.empty()) line += " could not flush " + join(outcome.failed) + ";";
    line.pop_back();
    return line;
}

}  // namespace Velnor::NetFilter
