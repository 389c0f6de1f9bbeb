#include <signal.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/driver_daemon.h"
#include "platform/event_log.h"
#include "platform/spin_policy.h"

namespace platform::drivers {

namespace {

// The daemon the signal handler stops, a stop that came before there was one, and the
// handlers that may be using the daemon on another thread right now (the daemon is not
// destroyed under them); the process that started this one, and the first stop signal that
// another process sent, with its sender. Lock-free atomics: safe in a handler.
std::atomic<ServedDaemon*> served{nullptr};
std::atomic<bool> stopAsked{false};
std::atomic<int> stopping{0};
std::atomic<pid_t> starter{0};
std::atomic<int> strangerSignal{0};
std::atomic<pid_t> stranger{0};

void OnStop(int signal, siginfo_t* info, void*) {
    const pid_t sender = info != nullptr ? info->si_pid : 0;
    if (sender != starter.load()) {
        int none = 0;
        if (strangerSignal.compare_exchange_strong(none, signal)) stranger.store(sender);
    }
    stopAsked.store(true);
    ++stopping;
    if (ServedDaemon* daemon = served.load()) daemon->Stop();
    --stopping;
}

// No handler reaches the daemon from here on.
void Unserve() {
    served.store(nullptr);
    while (stopping.load() != 0) std::this_thread::yield();
}

}  // namespace

int ServeDaemon(const std::string& name, const std::string& what, bool makeFolder,
                const DaemonFactory& create) {
    const auto log = [&](eventlog::Level level, const std::string& text) {
        eventlog::Write(name, level, text);
    };
    if (makeFolder) {
        if (int rc = EnsureDriverFolder(); rc != 0) {
            log(eventlog::Level::Error, std::string("the driver folder cannot be made: ") + std::strerror(rc));
            return 1;
        }
    }
    // Who started this daemon (its runner, or systemd) is the one whose stop is asked for.
    starter.store(::getppid());
    struct sigaction action {};
    action.sa_sigaction = OnStop;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The setting of looks without sleeping and the counters' file, read and made here,
    // before the daemon watches anything: the threads that answer never open a file.
    SpinSettingWatch spinSetting;
    // Where a benchmark reads how this daemon's looks without sleeping went.
    if (makeFolder) PublishSpinCounters(name);

    std::string error;
    bool unavailable = false;
    std::unique_ptr<ServedDaemon> daemon = create(error, unavailable);
    if (!daemon) {
        log(eventlog::Level::Error, what + " is not available: " + error);
        return unavailable ? kExitUnavailable : 1;
    }
    served.store(daemon.get());
    // A stop asked while the daemon was being made (its chains installed, its marks set)
    // found nothing to stop: it is kept, not lost.
    if (stopAsked.load()) daemon->Stop();
    // A watched file system holds the readiness file's open until this daemon answers, so it
    // is written while the daemon serves, never before on the thread that serves.
    bool announced = false;
    std::thread announce([&] {
        if (int rc = WriteReady(name); rc != 0) {
            log(eventlog::Level::Error, std::string("the readiness file cannot be written: ") + std::strerror(rc));
            daemon->Stop();
            return;
        }
        announced = true;
        log(eventlog::Level::Information, what + " is ready");
    });
    int rc = daemon->Run();
    announce.join();
    Unserve();
    // Gone before the setting's watch stops: an open of that watch's thread that this
    // daemon holds is let go when its queue closes.
    daemon.reset();
    RemoveReady(name);
    log(eventlog::Level::Information, what + " stopped");
    if (const int signal = strangerSignal.load(); signal != 0)
        return StopStatus(name, what, signal, stranger.load());
    return rc == 0 && announced ? 0 : 1;
}

int StopStatus(const std::string& name, const std::string& what, int signal, pid_t sender) {
    eventlog::Write(name, eventlog::Level::Warning,
                    what + " was stopped by signal " + std::to_string(signal) + " of process " +
                        std::to_string(sender) +
                        ", which did not start it: it ends as failed, to be started again");
    return 128 + signal;
}

}  // namespace platform::drivers
