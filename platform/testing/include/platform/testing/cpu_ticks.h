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

// What the threads of processes have spent so far, from their schedstat and status files
// (exact to the nanosecond, where clock ticks are too coarse for a few hundred events):
// the time on a processor, the times they were put on one (a wake-up each, or a preempted
// thread's return) and the times they went to sleep of their own accord (voluntary
// switches: each one a wake-up to come).
struct Spent {
    double ns = 0, runs = 0, sleeps = 0;
};
Spent SpentBy(const std::vector<pid_t>& pids);

// Field `field` of a stat file (as proc(5) numbers them: 3 is the state, the first after
// the command name, which may hold spaces and parentheses); empty when it cannot be read.
std::string StatField(const std::string& statPath, int field);

// When the process started, in clock ticks since boot (field 22 of /proc/<pid>/stat); 0
// when it cannot be read.
uint64_t StartTicks(pid_t pid);

}  // namespace testing_support
