#include "velnor/host/service_base.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <system_error>

#include "kestrin/format.h"
#include "platform/event_log.h"
#include "platform/service_manager.h"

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
    std::atomic<bool> ended{false};
    std::thread watcher([&service, &ended, controls] {
        int signal = 0;
        while (sigwait(&controls, &signal) == 0 && !ended.load()) {
            if (signal != SIGHUP) {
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
