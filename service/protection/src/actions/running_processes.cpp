#include "running_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

#include "velnor/service/hash_algorithm.h"

namespace Velnor::Protection {

namespace {

bool SameTextIgnoringCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? c + 32 : c; };
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool MapsExecutable(pid_t pid, const std::string& path) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        // address perms offset device inode    pathname
        size_t perms = line.find(' ');
        if (perms == std::string::npos || perms + 3 >= line.size() || line[perms + 3] != 'x') {
            continue;
        }
        size_t name = line.find('/');
        if (name == std::string::npos) continue;
        std::string mapped = line.substr(name);
        if (mapped.ends_with(" (deleted)")) mapped.resize(mapped.size() - 10);
        if (mapped == path) return true;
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

std::vector<RunningProcess> FindProcessesRunning(const std::string& path, const std::u16string& md5,
                                                 const std::set<pid_t>& excluded,
                                                 uint64_t size) {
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
        bool runs = ProgramOf(pid) == path || MapsExecutable(pid, path);
        if (!runs && !md5.empty()) {
            platform::UniqueFd program(
                open(("/proc/" + std::to_string(pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
            struct stat st {};
            if (program && fstat(program.Get(), &st) == 0 && S_ISREG(st.st_mode) &&
                (size == 0 || static_cast<uint64_t>(st.st_size) == size)) {
                auto key = std::make_pair(st.st_dev, st.st_ino);
                auto known = digests.find(key);
                if (known == digests.end()) {
                    known = digests
                                .emplace(key, Velnor::Service::ComputeMd5OfHandle(std::move(program)))
                                .first;
                }
                // An unreadable program has no digest and matches nothing.
                runs = known->second && !known->second->empty() &&
                       SameTextIgnoringCase(*known->second, md5);
            }
        }
        if (runs) found.push_back(std::move(process));
    }
    closedir(proc);
    return found;
}

}  // namespace Velnor::Protection
