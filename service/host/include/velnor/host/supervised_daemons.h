// The driver daemons installed beside the service program, each started and watched by a
// supervisor of its own (platform/driver_daemon.h), and their systemd units.
//
// A daemon whose program is not beside the service is not there: its client starts nothing
// and reports it never running. The process guard is told which program to protect when the
// service does not run from the install folder.
//
// Threads: the clients' members from any thread; StopAll from the owning thread once the
// service has ended.
#pragma once

#include <array>
#include <memory>
#include <ostream>
#include <string>

#include "platform/driver_daemon.h"
#include "velnor/seams/driver_daemons.h"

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

// The daemon beside the service program `program`, as its unit and supervisor take it.
platform::drivers::DaemonDescription DescribeDaemon(const std::string& program,
                                                    Velnor::Seams::DriverDaemon daemon);
// Writes the unit of each daemon that is beside the service program; an existing unit is
// kept. False (with a line on `out`) when a unit cannot be written.
bool InstallDaemonUnits(const std::string& program, std::ostream& out);
// Deletes the units of the daemons; absent ones are no error.
void RemoveDaemonUnits(std::ostream& out);
