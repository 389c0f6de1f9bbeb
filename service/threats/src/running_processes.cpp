#include "velnor/threats/running_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

#include "velnor/engine/hash_algorithm.h"

namespace Velnor::Threats {

namespace {

// Whether an executable mapping of the process is the file (device and inode).
bool MapsExecutable(pid_t pid, dev_t device, ino_t inode) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        // address perms offset major:minor inode    pathname
        char perms[5] = {};
        unsigned major = 0, minor = 0;
        unsigned long long mapped = 0;
        if (std::sscanf(line.c_str(), "%*s %4s %*s %x:%x %llu", perms, &major, &minor, &mapped) != 4 ||
            perms[2] != 'x' || mapped == 0) {
            continue;
        }
        if (makedev(major, minor) == device && static_cast<ino_t>(mapped) == inode) return true;
    }
    return false;
}

}  // namespace

platform::UniqueFd OpenProcess(pid_t pid) {
    return platform::UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

std::string ProgramOf(pid_t pid) {
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string target(4096, '\0');
    ssize_t size = readlink(link.c_str(), target.data(), target.size());
    if (size <= 0 || static_cast<size_t>(size) >= target.size()) return {};
    target.resize(static_cast<size_t>(size));
    if (target.ends_with(" (deleted)")) target.resize(target.size() - 10);
    return target;
}

bool MaySignal(pid_t pid, uid_t uid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream ids(line.substr(4));
        uid_t real = 0, effective = 0, saved = 0;
        if (!(ids >> real >> effective >> saved)) return false;
        return uid == real || uid == saved;
    }
    return false;
}

std::optional<uid_t> FileSystemUserOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream ids(line.substr(4));
        uid_t real = 0, effective = 0, saved = 0, files = 0;
        if (!(ids >> real >> effective >> saved >> files)) return std::nullopt;
        return files;
    }
    return std::nullopt;
}

bool Kill(const RunningProcess& process) {
    return syscall(SYS_pidfd_send_signal, process.pidfd.Get(), SIGKILL, nullptr, 0) == 0;
}

void WaitEnded(const std::vector<RunningProcess>& processes, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (const RunningProcess& process : processes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd ended{process.pidfd.Get(), POLLIN, 0};
        poll(&ended, 1, static_cast<int>(left.count()));
    }
}

std::vector<RunningProcess> FindProcessesRunning(Velnor::Engine::EngineLibrary& engine,
                                                 const PackedIdentity& file,
                                                 const std::set<pid_t>& excluded) {
    std::vector<RunningProcess> found;
    // One digest per program file in a pass: many processes run the same program.
    std::map<std::pair<dev_t, ino_t>, std::optional<std::u16string>> digests;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long value = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || value <= 0) continue;
        auto pid = static_cast<pid_t>(value);
        if (excluded.contains(pid)) continue;
        RunningProcess process{pid, OpenProcess(pid)};
        if (!process.pidfd) continue;  // gone, or not ours to judge
        platform::UniqueFd program(
            open(("/proc/" + std::to_string(pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        const bool known = program && fstat(program.Get(), &st) == 0 && S_ISREG(st.st_mode);
        bool runs = (known && st.st_dev == file.device && st.st_ino == file.inode) ||
                    MapsExecutable(pid, file.device, file.inode);
        if (!runs && known && !file.md5.empty() && st.st_size == file.size) {
            auto key = std::make_pair(st.st_dev, st.st_ino);
            auto digest = digests.find(key);
            if (digest == digests.end()) {
                digest = digests.emplace(key, Velnor::Service::ComputeMd5OfHandle(engine, std::move(program)))
                             .first;
            }
            // An unreadable program has no digest and matches nothing.
            runs = digest->second && !digest->second->empty() &&
                   file.HoldsContent(*digest->second);
        }
        if (runs) found.push_back(std::move(process));
    }
    closedir(proc);
    return found;
}

}  // namespace Velnor::Threats
