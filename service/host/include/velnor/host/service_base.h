// The service framework: CServiceBase reports the service's state to the service manager
// and calls an overridable start operation; KestrinService hands the long start-up
// (ServiceAssembly::Init) to a worker thread so that the service reports "running" at once.
// The service accepts no control from the manager but a reload (SIGHUP: `systemctl reload`,
// the runner passes it on), which reads the configuration file again; it runs until the
// manager ends its process (SIGTERM, or SIGINT on a console), which it logs ("VelnorService
// in OnStop") before it ends, or until the runner that started it has ended (killed
// outright), when it stops the same way.
//
// On Linux the manager is systemd or our foreground runner (platform/service_manager.h);
// Run refuses, as the Windows dispatcher does, a process that no manager started.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace Velnor::Host {

class CServiceBase {
  public:
    enum State : int32_t { Stopped = 1, StartPending = 2, Running = 4 };

    explicit CServiceBase(std::string name) : name_(std::move(name)) {}
    virtual ~CServiceBase() = default;

    // Runs the service: true once it ran; false with `error` 1063 when no service manager
    // started this process. Returns when the service ends: start-up failed, or the manager
    // stopped it (OnStop, on a thread of its own).
    static bool Run(CServiceBase& service, int& error);

    const std::string& Name() const { return name_; }
    State CurrentState() const { return state_; }

  protected:
    virtual void OnStart() {}
    // The manager ends the service; WaitUntilEnded is to return.
    virtual void OnStop() {}
    // The manager asks the service to read its configuration again.
    virtual void OnReload() {}
    // Blocks the dispatcher's thread for the life of the service; the base returns at once.
    virtual int WaitUntilEnded() { return 0; }
    void SetStatus(State state, int32_t exitCode = 0);
    void LogEvent(std::string_view text, bool error = false);

  private:
    // START_PENDING, OnStart, then RUNNING; STOPPED with the error when OnStart throws.
    void Start();

    std::string name_;
    State state_ = StartPending;
    int32_t exitCode_ = 0;
};

class KestrinService : public CServiceBase {
  public:
    // `init` is the start-up to run once, on the worker thread (the service's parts are made
    // and started there: ServiceAssembly::Init); `reload` what a reload does once start-up
    // has ended (ServiceAssembly::ReloadConfiguration).
    KestrinService(std::function<bool()> init, std::function<void()> reload);
    ~KestrinService() override;

    // The exit status of the service: 0, or 1 when start-up failed.
    int ExitStatus() const;

  protected:
    void OnStart() override;
    void OnStop() override;
    void OnReload() override;
    int WaitUntilEnded() override;

  private:
    void StartWorker();

    std::function<bool()> init_;
    std::function<void()> reload_;
    std::thread worker_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool started_ = false;
    bool initFailed_ = false;
};

}  // namespace Velnor::Host
