#include "velnor/host/service_base.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>

#include "kestrin/format.h"
#include "platform/event_log.h"
#include "platform/service_manager.h"
#include "platform/unique_fd.h"

namespace Velnor::Host {

bool CServiceBase::Run(CServiceBase& service, int& error) {
    if (!platform::service::StartedByManager()) {
        error = platform::service::kErrorFailedServiceControllerConnect;
        return false;
    }
    error = 0;
    // The manager's stop and reload signals are taken by one thread of ours: blocked here
    // before any thread of the service exists (they inherit the mask), awaited by the
    // watcher.
    sigset_t controls, previous;
    sigemptyset(&controls);
    sigaddset(&controls, SIGTERM);
    sigaddset(&controls, SIGINT);
    sigaddset(&controls, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &controls, &previous);
    // The output may be the log pipe of a runner that was killed: a line written there then
    // fails, rather than ending the service before it has stopped its daemons in order.
    ::signal(SIGPIPE, SIG_IGN);
    std::atomic<bool> ended{false};
    // A runner that was killed outright stops nothing: the service then stops itself, in its
    // order, rather than outlive its runner (the process guard keeps the runner's parting
    // signal from it).
    bool runnerGone = false;
    platform::UniqueFd runner = platform::service::RunnerProcess(runnerGone);
    platform::UniqueFd signals(::signalfd(-1, &controls, SFD_CLOEXEC));
    std::thread watcher([&service, &ended, &runner, &signals, runnerGone, controls] {
        if (runnerGone) {
            service.LogEvent("The runner that started VelnorService has ended: the service stops");
            service.OnStop();
            return;
        }
        // Without a descriptor for them, the signals alone are awaited.
        if (!signals) {
            for (int signal = 0; sigwait(&controls, &signal) == 0 && !ended.load();) {
                if (signal != SIGHUP) return service.OnStop();
                service.OnReload();
            }
            return;
        }
        for (;;) {
            pollfd fds[2] = {{signals.Get(), POLLIN, 0}, {runner.Get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (ended.load()) return;
            if (fds[1].revents != 0) {
                service.LogEvent(
                    "The runner that started VelnorService has ended: the service stops");
                service.OnStop();
                return;
            }
            signalfd_siginfo info{};
            if (fds[0].revents == 0 || ::read(signals.Get(), &info, sizeof info) != sizeof info)
                continue;
            if (info.ssi_signo != SIGHUP) {
                service.OnStop();
                return;
            }
            service.OnReload();
        }
    });
    service.Start();
    error = service.WaitUntilEnded();
    ended = true;
    pthread_kill(watcher.native_handle(), SIGTERM);  // blocked: ends the watcher's wait
    watcher.join();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return true;
}

void CServiceBase::SetStatus(State state, int32_t exitCode) {
    state_ = state;
    exitCode_ = exitCode;
}

void CServiceBase::LogEvent(std::string_view text, bool error) {
    platform::eventlog::Write(
        name_, error ? platform::eventlog::Level::Error : platform::eventlog::Level::Information,
        text);
}

void CServiceBase::Start() {
    SetStatus(StartPending);
    try {
        OnStart();
        SetStatus(Running);
    } catch (const std::system_error& failure) {
        LogEvent(
            Kestrin::FormatA("%s failed w/err 0x%08lx", "Service Start", failure.code().value()),
            true);
        SetStatus(Stopped, failure.code().value());
    } catch (...) {
        LogEvent("Service failed to start.", true);
        SetStatus(Stopped, 0);
    }
}

KestrinService::KestrinService(std::function<bool()> init, std::function<void()> reload)
    : CServiceBase("VelnorService"), init_(std::move(init)), reload_(std::move(reload)) {}

KestrinService::~KestrinService() {
    {
        std::lock_guard hold(lock_);
        stop_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void KestrinService::OnStart() {
    LogEvent("VelnorService in OnStart");
    // std::thread raises std::system_error when no thread can be made; Start reports it.
    worker_ = std::thread([this] { StartWorker(); });
}

void KestrinService::StartWorker() {
    std::unique_lock hold(lock_);
    while (!stop_) {
        if (!started_) {
            hold.unlock();
            bool ok = init_();
            if (!ok) std::fputs("ServiceContext::Init(): Fail\n", stdout);
            std::fflush(stdout);
            hold.lock();
            started_ = true;
            initFailed_ = !ok;
            changed_.notify_all();
        }
        changed_.wait(hold, [this] { return stop_; });
    }
}

void KestrinService::OnStop() {
    LogEvent("VelnorService in OnStop");
    {
        std::lock_guard hold(lock_);
        stop_ = true;
    }
    changed_.notify_all();
}

void KestrinService::OnReload() {
    LogEvent("VelnorService in OnReload");
    {
        std::lock_guard hold(lock_);
        // Start-up reads the configuration itself.
        if (!started_ || initFailed_ || stop_) return;
    }
    reload_();
}

int KestrinService::WaitUntilEnded() {
    if (CurrentState() == Stopped) return 1;
    std::unique_lock hold(lock_);
    // The service ends when the manager stops it, or here when start-up failed so that the
    // manager sees the failure and restarts it.
    changed_.wait(hold, [this] { return initFailed_ || stop_; });
    return initFailed_ ? 1 : 0;
}

int KestrinService::ExitStatus() const {
    std::lock_guard hold(lock_);
    return initFailed_ || CurrentState() == Stopped ? 1 : 0;
}

}  // namespace Velnor::Host
