#include "velnor/host/supervised_daemons.h"

#include <unistd.h>

#include <mutex>

#include "kestrin/format.h"
#include "platform/locations.h"
#include "platform/service_manager.h"
#include "unit_sandboxes.h"

using Velnor::Seams::DriverDaemon;
using Velnor::Seams::DriverDaemonClient;
using Velnor::Seams::DriverDaemonName;
using Velnor::Seams::kDriverDaemons;

namespace {

constexpr std::array<const char*, 3> kDisplayNames{
    "Velnor Network Filter", "Velnor File Filter", "Velnor Process Guard"};

std::string FolderOf(const std::string& program) {
    size_t slash = program.rfind('/');
    return slash == std::string::npos ? std::string(".") : program.substr(0, slash);
}

bool Present(const platform::drivers::DaemonDescription& daemon) {
    return ::access(daemon.program.c_str(), X_OK) == 0;
}

// A daemon not shipped beside the service: it never runs, and the protection it carries is
// reported off.
class AbsentDaemon final : public DriverDaemonClient {
  public:
    bool Start() override { return false; }
    void Watch(Watcher) override {}
    bool IsRunning() const override { return false; }
};

}  // namespace

platform::drivers::DaemonDescription DescribeDaemon(const std::string& program,
                                                    DriverDaemon daemon) {
    platform::drivers::DaemonDescription description = platform::drivers::DaemonBeside(
        FolderOf(program), std::string(DriverDaemonName(daemon)),
        kDisplayNames[static_cast<size_t>(daemon)]);
    // The guard protects the installed program by default; a service run from elsewhere
    // names itself.
    const std::string installed = platform::UnderRoot(
        std::string(platform::locations::kInstallFolder) + "/Velnor.Windows.Service");
    if (daemon == DriverDaemon::ProcessGuard && program != installed) {
        description.arguments = {"--program", program};
    }
    // A network filter that was killed left its chains: packets keep flowing past them
    // (they bypass a queue nobody reads), but nothing of a daemon that is gone stays.
    if (daemon == DriverDaemon::NetFilter)
        description.cleanUp = {description.program, "--remove-chains"};
    description.sandbox = DaemonSandbox(daemon);
    return description;
}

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
        if (!Present(e.description)) return false;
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
        entry->description = DescribeDaemon(program, daemon);
        entries_[static_cast<size_t>(daemon)] = std::move(entry);
    }
}

SupervisedDaemons::~SupervisedDaemons() { StopAll(); }

std::unique_ptr<DriverDaemonClient> SupervisedDaemons::Client(DriverDaemon daemon) {
    if (!Present(entries_[static_cast<size_t>(daemon)]->description))
        return std::make_unique<AbsentDaemon>();
    return std::make_unique<SupervisedClient>(entries_[static_cast<size_t>(daemon)]);
}

void SupervisedDaemons::StopAll() {
    entries_[static_cast<size_t>(DriverDaemon::ProcessGuard)]->Stop();
    for (DriverDaemon daemon : kDriverDaemons) {
        if (daemon != DriverDaemon::ProcessGuard) entries_[static_cast<size_t>(daemon)]->Stop();
    }
}

bool InstallDaemonUnits(const std::string& program, std::ostream& out) {
    bool ok = true;
    for (DriverDaemon daemon : kDriverDaemons) {
        platform::drivers::DaemonDescription description = DescribeDaemon(program, daemon);
        if (!Present(description)) continue;
        int error = platform::service::CreateService(platform::drivers::DaemonUnit(description));
        if (error != 0 && error != platform::service::kErrorServiceExists) {
            out << Kestrin::FormatA("CreateService failed for %s w/err %d\n",
                                    description.name.c_str(), error);
            ok = false;
        }
    }
    return ok;
}

void RemoveDaemonUnits(std::ostream& out) {
    for (DriverDaemon daemon : kDriverDaemons) {
        const std::string name(DriverDaemonName(daemon));
        int error = platform::service::DeleteService(name);
        if (error != 0 && error != platform::service::kErrorServiceDoesNotExist) {
            out << Kestrin::FormatA("DeleteService failed for %s w/err %d\n", name.c_str(), error);
        }
    }
}
