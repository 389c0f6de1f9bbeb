// The driver daemons installed beside the service program (velnor/install/daemon_units.h),
// each started and watched by a supervisor of its own (platform/driver_daemon.h).
//
// A daemon whose program is not beside the service is not there: its client starts nothing
// and reports it never running.
//
// Threads: the clients' members from any thread; StopAll from the owning thread once the
// service has ended.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "platform/driver_daemon.h"
#include "velnor/seams/driver_daemons.h"

namespace Velnor::Host {

class SupervisedDaemons {
  public:
    // `program`: the service's own executable; the daemons are looked for in its folder.
    explicit SupervisedDaemons(const std::string& program);
    ~SupervisedDaemons();
    SupervisedDaemons(const SupervisedDaemons&) = delete;
    SupervisedDaemons& operator=(const SupervisedDaemons&) = delete;

    // The client of one daemon; it shares the daemon's supervisor with this object.
    std::unique_ptr<Velnor::Seams::DriverDaemonClient> Client(Velnor::Seams::DriverDaemon daemon);
    // Stops the daemons the clients started: the process guard first, so that nothing of
    // the service's own stop is refused, then the others.
    void StopAll();

    struct Entry;

  private:
    std::array<std::shared_ptr<Entry>, 3> entries_;
};

}  // namespace Velnor::Host
