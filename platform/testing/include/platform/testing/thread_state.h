// What a thread of the test's own process is doing, as /proc tells it: whether it sleeps in
// the kernel (state S) in a given system call, as a waiter that waits to be told does, and
// not one that spins, yields or sleeps between looks.
#pragma once

#include <sys/types.h>

namespace testing_support {

// Whether thread `tid` of this process sleeps in system call `call` (SYS_futex, SYS_poll...)
// now.
bool SleepsInCall(pid_t tid, long call);

}  // namespace testing_support
