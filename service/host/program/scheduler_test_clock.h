// The scheduler's clock that the program's tests move (builds that carry the tests alone):
// its time is the decimal seconds since 1970 in a file that root owns and no one else may
// write (VELNOR_SCHEDULER_CLOCK_FILE); a test moves it by putting a new file in its place.
//
// Threads: as velnor/scans/scan_scheduler.h's clocks.
#pragma once

#include <memory>
#include <string>

#include "velnor/scans/scan_scheduler.h"

namespace Velnor::Host {

// The clock over the file at `path`. A wait ends when the file's folder tells of a change
// (inotify), or at a wake; where the folder cannot be watched, at a wake alone.
std::unique_ptr<Velnor::Scans::SchedulerClock> MakeFileSchedulerClock(const std::string& path);

}  // namespace Velnor::Host
