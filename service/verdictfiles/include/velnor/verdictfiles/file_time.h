// The time as the verdict caches count it: a FILETIME, 100-ns units since 1601-01-01 UTC,
// as the caches stamp their records and a file's status taken is dated. Any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

namespace Velnor::VerdictFiles {

// The current UTC time as a FILETIME.
int64_t SystemFileTime();
// The same count for a real-time clock reading.
int64_t FileTimeOf(const timespec& time);
// Where the caches take the time from (tests give a clock of their own).
using FileTimeClock = std::function<int64_t()>;

}  // namespace Velnor::VerdictFiles
