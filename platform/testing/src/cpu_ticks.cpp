#include "platform/testing/cpu_ticks.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {
namespace {

// The fields of a stat file from `first` on (3 is the state, the first after the command
// name, which may hold spaces and parentheses); nothing read when the file cannot be.
std::istringstream FieldsFrom(const std::string& statPath, int first) {
    std::ifstream in(statPath);
    std::string line;
    std::getline(in, line);
    const size_t end = line.rfind(')');
    std::istringstream fields(end == std::string::npos ? std::string() : line.substr(end + 2));
    std::string skipped;
    for (int i = 3; i < first && fields >> skipped; ++i) {
    }
    return fields;
}

}  // namespace

std::string StatField(const std::string& statPath, int field) {
    std::string value;
    FieldsFrom(statPath, field) >> value;
    return value;
}

long CpuTicks(const std::string& statPath) {
    // utime and stime are fields 14 and 15.
    std::istringstream fields = FieldsFrom(statPath, 14);
    long user = 0, system = 0;
    fields >> user >> system;
    return user + system;
}

uint64_t StartTicks(pid_t pid) {
    std::istringstream fields = FieldsFrom("/proc/" + std::to_string(pid) + "/stat", 22);
    uint64_t ticks = 0;
    fields >> ticks;
    return ticks;
}

long CpuTicks(const std::vector<pid_t>& pids) {
    long total = 0;
    for (pid_t pid : pids) total += CpuTicks("/proc/" + std::to_string(pid) + "/stat");
    return total;
}

Spent SpentBy(const std::vector<pid_t>& pids) {
    Spent total;
    for (pid_t pid : pids) {
        std::error_code error;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
            std::ifstream in(task.path() / "schedstat");
            double ns = 0, waited = 0, runs = 0;
            if (in >> ns >> waited >> runs) {
                total.ns += ns;
                total.runs += runs;
            }
            std::ifstream status(task.path() / "status");
            for (std::string line; std::getline(status, line);) {
                if (line.starts_with("voluntary_ctxt_switches:")) {
                    total.sleeps += std::stod(line.substr(24));
                    break;
                }
            }
        }
    }
    return total;
}

long CpuTicksWith(const std::vector<pid_t>& pids) {
    long total = CpuTicks(pids);
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        total += CpuTicks(task.path().string() + "/stat");
    return total;
}

}  // namespace testing_support
