#include "platform/testing/cpu_ticks.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {

long CpuTicks(const std::string& statPath) {
    std::ifstream in(statPath);
    std::string line;
    std::getline(in, line);
    const size_t end = line.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(line.substr(end + 2));
    std::string field;
    // The state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 13 && fields >> field; ++i) {
    }
    long user = 0, system = 0;
    fields >> user >> system;
    return user + system;
}

long CpuTicks(const std::vector<pid_t>& pids) {
    long total = 0;
    for (pid_t pid : pids) total += CpuTicks("/proc/" + std::to_string(pid) + "/stat");
    return total;
}

long CpuTicksWith(const std::vector<pid_t>& pids) {
    long total = CpuTicks(pids);
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        total += CpuTicks(task.path().string() + "/stat");
    return total;
}

}  // namespace testing_support
