#include "platform/testing/thread_state.h"

#include <fstream>
#include <string>

#include "platform/testing/cpu_ticks.h"

namespace testing_support {

bool SleepsInCall(pid_t tid, long call) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream calls(task + "/syscall");
    std::string number;
    calls >> number;
    return StatField(task + "/stat", 3) == "S" && number == std::to_string(call);
}

}  // namespace testing_support
