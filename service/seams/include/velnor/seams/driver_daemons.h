// The clients of the three driver daemons: the file filter (vfsflt) that real-time
// protection runs on, the network filter (vnetflt) that web protection runs on, and the
// process guard (vprocguard). The host starts each at start-up and reports a protection as
// running only while its daemon runs; a daemon that fails is started again by its client.
//
// Threads: any member from any thread; the watch callback runs on a thread of the client.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string_view>

namespace Velnor::Seams {

enum class DriverDaemon { NetFilter, FileFilter, ProcessGuard };

inline constexpr std::array<DriverDaemon, 3> kDriverDaemons{
    DriverDaemon::NetFilter, DriverDaemon::FileFilter, DriverDaemon::ProcessGuard};

// The daemon's name, as the logs and the installation name it.
constexpr std::string_view DriverDaemonName(DriverDaemon daemon) {
    constexpr std::array<std::string_view, 3> names{"vnetflt", "vfsflt", "vprocguard"};
    return names[static_cast<size_t>(daemon)];
}

class DriverDaemonClient {
  public:
    // Called with the new state whenever the daemon ends or is (again) ready.
    using Watcher = std::function<void(bool running)>;

    // Stops watching; the daemon itself runs on.
    virtual ~DriverDaemonClient() = default;
    // Starts the daemon, or connects to it when it runs; false when it is not available.
    virtual bool Start() = 0;
    // Replaces the watcher.
    virtual void Watch(Watcher watcher) = 0;
    // True while the daemon runs and answers.
    virtual bool IsRunning() const = 0;
};

// A client for each daemon, in kDriverDaemons order.
using DriverDaemonClients = std::array<std::unique_ptr<DriverDaemonClient>, 3>;

inline DriverDaemonClient& ClientOf(const DriverDaemonClients& clients, DriverDaemon daemon) {
    return *clients[static_cast<size_t>(daemon)];
}

}  // namespace Velnor::Seams
