#include "velnor/host/supervised_daemons.h"

#include <mutex>

#include "velnor/install/daemon_units.h"

namespace Velnor::Host {

using Velnor::Seams::DriverDaemon;
using Velnor::Seams::DriverDaemonClient;
using Velnor::Seams::kDriverDaemons;

namespace {

// A daemon not shipped beside the service: it never runs, and the protection it carries is
// reported off.
class AbsentDaemon final : public DriverDaemonClient {
  public:
    bool Start() override { return false; }
    void Watch(Watcher) override {}
    bool IsRunning() const override { return false; }
};

}  // namespace

struct SupervisedDaemons::Entry {
    platform::drivers::DaemonDescription description;
    std::mutex lock;
    DriverDaemonClient::Watcher watcher;
    std::unique_ptr<platform::drivers::DaemonSupervisor> supervisor;  // set by Start

    void Tell(bool running) {
        DriverDaemonClient::Watcher copy;
        {
            std::lock_guard hold(lock);
            copy = watcher;
        }
        if (copy) copy(running);
    }

    void Stop() {
        platform::drivers::DaemonSupervisor* running = nullptr;
        {
            std::lock_guard hold(lock);
            running = supervisor.get();
        }
        if (running) running->Stop();
    }
};

namespace {

class SupervisedClient final : public DriverDaemonClient {
  public:
    explicit SupervisedClient(std::shared_ptr<SupervisedDaemons::Entry> entry)
        : entry_(std::move(entry)) {}

    bool Start() override {
        SupervisedDaemons::Entry& e = *entry_;
        std::unique_lock hold(e.lock);
        if (e.supervisor) return !e.supervisor->HasEnded();
        if (!Velnor::Install::DaemonPresent(e.description)) return false;
        std::weak_ptr<SupervisedDaemons::Entry> weak = entry_;
        e.supervisor = std::make_unique<platform::drivers::DaemonSupervisor>(
            e.description, [weak](bool running) {
                if (auto entry = weak.lock()) entry->Tell(running);
            });
        platform::drivers::DaemonSupervisor& supervisor = *e.supervisor;
        hold.unlock();
        return supervisor.Start() == 0;  // the supervisor has logged why not
    }
    void Watch(Watcher watcher) override {
        std::lock_guard hold(entry_->lock);
        entry_->watcher = std::move(watcher);
    }
    bool IsRunning() const override {
        std::lock_guard hold(entry_->lock);
        return entry_->supervisor && entry_->supervisor->IsRunning();
    }

  private:
    std::shared_ptr<SupervisedDaemons::Entry> entry_;
};

}  // namespace

SupervisedDaemons::SupervisedDaemons(const std::string& program) {
    for (DriverDaemon daemon : kDriverDaemons) {
        auto entry = std::make_shared<Entry>();
        entry->description = Velnor::Install::DescribeDaemon(program, daemon);
        entries_[static_cast<size_t>(daemon)] = std::move(entry);
    }
}

SupervisedDaemons::~SupervisedDaemons() { StopAll(); }

std::unique_ptr<DriverDaemonClient> SupervisedDaemons::Client(DriverDaemon daemon) {
    if (!Velnor::Install::DaemonPresent(entries_[static_cast<size_t>(daemon)]->description))
        return std::make_unique<AbsentDaemon>();
    return std::make_unique<SupervisedClient>(entries_[static_cast<size_t>(daemon)]);
}

void SupervisedDaemons::StopAll() {
    entries_[static_cast<size_t>(DriverDaemon::ProcessGuard)]->Stop();
    for (DriverDaemon daemon : kDriverDaemons) {
        if (daemon != DriverDaemon::ProcessGuard) entries_[static_cast<size_t>(daemon)]->Stop();
    }
}

}  // namespace Velnor::Host
