// The driver daemons installed beside the service program, as their units and their
// supervisors take them: each daemon's description (its program, display name, arguments,
// clean-up and sandbox), and the writing and removal of their systemd units.
//
// A daemon whose program is not beside the service is not there: no unit is written for
// it, and the service starts nothing of it. The process guard is told which program to
// protect when the service does not run from the install folder.
//
// Safe from any thread; the unit files are written from one thread at a time (installation).
#pragma once

#include <ostream>
#include <string>

#include "platform/driver_daemon.h"
#include "velnor/seams/driver_daemons.h"

namespace Velnor::Install {

// The daemon beside the service program `program`, as its unit and supervisor take it.
platform::drivers::DaemonDescription DescribeDaemon(const std::string& program,
                                                    Velnor::Seams::DriverDaemon daemon);
// Whether the daemon's program is there to run (beside the service program).
bool DaemonPresent(const platform::drivers::DaemonDescription& daemon);
// Writes the unit of each daemon that is beside the service program; an existing unit is
// kept. False (with a line on `out`) when a unit cannot be written.
bool InstallDaemonUnits(const std::string& program, std::ostream& out);
// Deletes the units of the daemons; absent ones are no error.
void RemoveDaemonUnits(std::ostream& out);

}  // namespace Velnor::Install
