#include "platform/testing/thread_state.h"

#include <fstream>
#include <string>

namespace testing_support {

bool SleepsInCall(pid_t tid, long call) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream stat(task + "/stat"), calls(task + "/syscall");
    std::string text, number;
    std::getline(stat, text);
    calls >> number;
    // The state follows the name, which is in parentheses and may hold any character.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S' &&
           number == std::to_string(call);
}

}  // namespace testing_support
