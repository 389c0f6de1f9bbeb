#include "platform/event_log.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace platform::eventlog {
namespace {

std::mutex& LogLock() {
    static std::mutex lock;
    return lock;
}

Observer& CurrentObserver() {
    static Observer observer;
    return observer;
}

int Priority(Level level) {
    switch (level) {
        case Level::Warning:
            return LOG_WARNING;
        case Level::Error:
            return LOG_ERR;
        default:
            return LOG_INFO;
    }
}

// systemd connects standard output to its journal and says so in JOURNAL_STREAM; the line
// would then be logged twice.
bool ConsoleWanted() { return std::getenv("JOURNAL_STREAM") == nullptr; }

}  // namespace

void Write(std::string_view source, Level level, std::string_view text) {
    std::lock_guard hold(LogLock());
    // openlog keeps the identity pointer, so it must outlive the syslog call.
    std::string identity(source);
    openlog(identity.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
    syslog(Priority(level), "%.*s", static_cast<int>(text.size()), text.data());
    closelog();
    if (ConsoleWanted()) {
        std::string line = identity + ": " + std::string(text);
        while (!line.empty() && line.back() == '\n') line.pop_back();
        line += '\n';
        (void)!::write(STDOUT_FILENO, line.data(), line.size());
    }
    if (CurrentObserver()) CurrentObserver()(source, level, text);
}

void SetObserver(Observer observer) {
    std::lock_guard hold(LogLock());
    CurrentObserver() = std::move(observer);
}

}  // namespace platform::eventlog
