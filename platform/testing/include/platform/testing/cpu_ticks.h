// The CPU time a process or thread has used, for tests that check that something sleeps
// when it has nothing to do; and when a process started, for tests of what reports it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// User plus system clock ticks from a stat file (/proc/<pid>/stat,
// /proc/self/task/<tid>/stat); 0 when it cannot be read.
long CpuTicks(const std::string& statPath);
// The same for processes, together.
long CpuTicks(const std::vector<pid_t>& pids);
// Every thread of this process and the given processes, together.
long CpuTicksWith(const std::vector<pid_t>& pids);

// When the process started, in clock ticks since boot (field 22 of /proc/<pid>/stat); 0
// when it cannot be read.
uint64_t StartTicks(pid_t pid);

}  // namespace testing_support
