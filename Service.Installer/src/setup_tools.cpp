#include "setup/setup_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <thread>
#include <utility>

#include "platform/driver_daemon.h"
#include "platform/locations.h"
#include "platform/service_manager.h"
#include "platform/spawn_attributes.h"
#include "platform/unique_fd.h"

namespace SetupTools {
namespace {

using platform::UniqueFd;

// How long a stopped runner has to end: its daemons get 20 s, then the service 10 s.
constexpr auto kRunnerStopLimit = std::chrono::seconds(60);
constexpr auto kDaemonStopLimit = std::chrono::seconds(20);
// A user's program gets a grace time, then SIGKILL: one that ignores SIGTERM never holds up
// a removal.
constexpr auto kProgramStopLimit = std::chrono::seconds(5);
// How long a process has to be gone after SIGKILL.
constexpr auto kKillLimit = std::chrono::seconds(5);
// The most of a program's output kept.
constexpr size_t kOutputLimit = 1 << 20;
// How long a started runner has to record its process id.
constexpr auto kRunnerRecordLimit = std::chrono::seconds(10);

std::string Systemctl() { return FirstExisting({"/usr/bin/systemctl", "/bin/systemctl"}); }

// The environment of a program the tools run: a fixed search path and the suite's root
// prefix, not the caller's (a package manager's variables, a user's preload) .
std::vector<std::string> ProgramEnvironment() {
    std::vector<std::string> environment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const char* name : {"VELNOR_ROOT", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    return environment;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Starts `program` with the tools' environment, default signal handling and an empty signal
// mask (plus `flags`). The child's id, or 0 with a line on `out`.
pid_t Spawn(const std::string& program, const std::vector<std::string>& arguments,
            const posix_spawn_file_actions_t* actions, short flags, std::ostream& out) {
    platform::DefaultSignalsSpawnAttributes attributes(flags);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment = ProgramEnvironment();
    pid_t child = 0;
    int error = ::posix_spawn(&child, program.c_str(), actions, attributes.Get(), Pointers(argv).data(),
                              Pointers(environment).data());
    if (error != 0) {
        out << "Cannot run " << program << ": " << std::strerror(error) << "\n";
        return 0;
    }
    return child;
}

int MakeFolders(const std::string& path, mode_t mode) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string partial = path.substr(0, slash);
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return -1;
        if (slash == std::string::npos) break;
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return -1;
    return mode == 0 ? 0 : ::chmod(path.c_str(), mode);
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat one {}, two {};
    return ::stat(a.c_str(), &one) == 0 && ::stat(b.c_str(), &two) == 0 &&
           one.st_dev == two.st_dev && one.st_ino == two.st_ino;
}

// The path of the program a process runs as the kernel names it, without the " (deleted)"
// it adds once the file was replaced (an upgrade) or removed; empty when it cannot tell.
std::string ProgramPath(pid_t pid) {
    char link[4096];
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = ::readlink(exe.c_str(), link, sizeof link - 1);
    if (length <= 0) return "";
    std::string path(link, static_cast<size_t>(length));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        path.resize(path.size() - kDeleted.size());
    return path;
}

// True when the process runs `program`: the very file, or the file that was at its path
// before an upgrade replaced it (only root writes the install folder, so the path is the
// program's own).
bool RunsProgram(pid_t pid, const std::string& program) {
    return SameFile("/proc/" + std::to_string(pid) + "/exe", program) || ProgramPath(pid) == program;
}

std::vector<std::string> CommandLine(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> words;
    for (std::string word; std::getline(file, word, '\0');) words.push_back(word);
    return words;
}

pid_t ReadPid(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return 0;
    char text[32] = {};
    ssize_t got = ::read(fd.Get(), text, sizeof text - 1);
    if (got <= 0) return 0;
    char* end = nullptr;
    long pid = std::strtol(text, &end, 10);
    return (end != text && (*end == '\n' || *end == '\0') && pid > 1 && pid < (1L << 22)) ? static_cast<pid_t>(pid) : 0;
}

// The process, held by a descriptor, when it runs `program` (and, when given, `argument`
// is one of its arguments); none when it is gone or another program now has the number.
UniqueFd OpenChecked(pid_t pid, const std::string& program, const std::string& argument) {
    if (pid <= 0) return UniqueFd();
    UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!process) return process;
    if (!RunsProgram(pid, program)) return UniqueFd();
    if (!argument.empty()) {
        std::vector<std::string> words = CommandLine(pid);
        if (std::find(words.begin() + std::min<size_t>(1, words.size()), words.end(), argument) == words.end())
            return UniqueFd();
    }
    return process;
}

// True once the process has ended, looked at once more when no time is left: one that
// ended while others were waited for is seen as ended.
bool AwaitEnd(int process, std::chrono::milliseconds limit) {
    pollfd wait{process, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   deadline - std::chrono::steady_clock::now()).count());
        int ready = ::poll(&wait, 1, static_cast<int>(left));
        if (ready > 0) return true;
        if ((ready < 0 && errno != EINTR) || left == 0) return false;
    }
}

// Sends the signal; a process already gone (and reaped) counts as signalled.
bool Signal(int process, int signal) {
    return ::syscall(SYS_pidfd_send_signal, process, signal, nullptr, 0) == 0 || errno == ESRCH;
}

// Ends the process when it runs `program` (see OpenChecked): held by a process descriptor
// from before the check, so the process checked is the one signalled. SIGTERM, and SIGKILL
// when it has not ended within `limit`. True when it is gone (or was never there).
bool StopChecked(pid_t pid, const std::string& program, const std::string& argument,
                 std::chrono::seconds limit, std::ostream& out) {
    UniqueFd process = OpenChecked(pid, program, argument);
    if (!process) return true;
    if (!Signal(process.Get(), SIGTERM)) {
        out << "Process " << pid << " (" << program << ") refuses to stop: " << std::strerror(errno) << "\n";
        return false;
    }
    if (AwaitEnd(process.Get(), limit)) return true;
    out << "Process " << pid << " (" << program << ") did not end within " << limit.count()
        << " s; killed\n";
    if (Signal(process.Get(), SIGKILL) && AwaitEnd(process.Get(), kKillLimit)) return true;
    out << "Process " << pid << " (" << program << ") would not end\n";
    return false;
}

// Ends each process as StopChecked does, all at once: SIGTERM to every one, SIGKILL to
// those left after the grace time.
bool StopAllChecked(const std::vector<std::pair<pid_t, std::string>>& processes, std::ostream& out) {
    std::vector<std::pair<UniqueFd, std::string>> signalled;
    for (const auto& [pid, program] : processes) {
        UniqueFd process = OpenChecked(pid, program, "");
        if (process && Signal(process.Get(), SIGTERM)) signalled.emplace_back(std::move(process), program);
    }
    bool ended = true;
    const auto deadline = std::chrono::steady_clock::now() + kProgramStopLimit;
    for (auto& [process, program] : signalled) {
        // What is left of the one grace time (nothing, once an earlier process used it up).
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (AwaitEnd(process.Get(), left)) continue;
        out << program << " did not end within " << kProgramStopLimit.count() << " s; killed\n";
        if (!Signal(process.Get(), SIGKILL) || !AwaitEnd(process.Get(), kKillLimit)) {
            out << program << " would not end\n";
            ended = false;
        }
    }
    return ended;
}

}  // namespace

std::optional<EditionFolder> FindEditionFolder(const std::string& root) {
    std::deque<std::string> pending{root};
    while (!pending.empty()) {
        std::string folder = std::move(pending.front());
        pending.pop_front();
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        DIR* listing = ::fdopendir(fd);
        if (listing == nullptr) {
            ::close(fd);
            continue;
        }
        while (dirent* entry = ::readdir(listing)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat info {};
            if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode))
                continue;
            std::string path = folder + "/" + entry->d_name;
            for (size_t i = 0; i < kEditionNames.size(); ++i) {
                if (name == kEditionNames[i]) {
                    EditionFolder found{path, std::string(name), static_cast<int>(i) + 1};
                    ::closedir(listing);
                    return found;
                }
            }
            pending.push_back(std::move(path));
        }
        ::closedir(listing);
    }
    return std::nullopt;
}

std::optional<EditionFolder> FindInstallFolder() { return FindEditionFolder(platform::UnderRoot(kInstallRoot)); }

std::string CheckProgram(const std::string& path) {
    if (path.empty() || path[0] != '/') return "\"" + path + "\" is not an absolute path";
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return path + " is missing";
    if (!S_ISREG(info.st_mode)) return path + " is not a regular file";
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) return path + " belongs to another user";
    if ((info.st_mode & 022) != 0) return path + " is writable by group or others";
    if ((info.st_mode & 0111) == 0) return path + " is not executable";
    return "";
}

std::string FirstExisting(std::initializer_list<const char*> paths) {
    for (const char* path : paths) {
        if (::access(path, X_OK) == 0) return path;
    }
    return *paths.begin();
}

int RunAndWait(const Run& run, std::ostream& out) {
    out.flush();  // what this program said comes before what the other one says
    if (std::string refused = CheckProgram(run.program); !refused.empty()) {
        out << "Cannot run " << run.program << ": " << refused << "\n";
        return -1;
    }
    std::string transcript;
    std::string* collected = run.output != nullptr ? run.output : run.quiet ? &transcript : nullptr;
    int inputFds[2] = {-1, -1}, outputFds[2] = {-1, -1};
    if (::pipe2(inputFds, O_CLOEXEC) != 0) return -1;
    UniqueFd inputRead(inputFds[0]), inputWrite(inputFds[1]);
    if (collected != nullptr && ::pipe2(outputFds, O_CLOEXEC) != 0) return -1;
    UniqueFd outputRead(outputFds[0]), outputWrite(outputFds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inputRead.Get(), 0);
    if (run.output != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, outputWrite.Get(), 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else if (run.quiet) {
        posix_spawn_file_actions_adddup2(&actions, outputWrite.Get(), 1);
        posix_spawn_file_actions_adddup2(&actions, outputWrite.Get(), 2);
    }
    if (!run.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, run.folder.c_str());
    pid_t child = Spawn(run.program, run.arguments, &actions, 0, out);
    posix_spawn_file_actions_destroy(&actions);
    inputRead.Reset();
    outputWrite.Reset();
    if (child == 0) return -1;
    // The input is short (a word, a line): it fits the pipe before any output is read.
    for (size_t written = 0; written < run.input.size();) {
        ssize_t n = ::write(inputWrite.Get(), run.input.data() + written, run.input.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the program stopped reading; its status tells the rest
        written += static_cast<size_t>(n);
    }
    inputWrite.Reset();
    if (collected != nullptr) {
        collected->clear();
        char buffer[4096];
        for (ssize_t got; (got = ::read(outputRead.Get(), buffer, sizeof buffer)) != 0;) {
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 || collected->size() > kOutputLimit) break;
            collected->append(buffer, static_cast<size_t>(got));
        }
        outputRead.Reset();
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (status != 0) out << transcript;
    return status;
}

bool ServiceExists() { return platform::service::UnitExists(kServiceName); }

std::string ServiceDatabasePath() {
    return platform::UnderRoot(platform::locations::kDataFolder) + "/" + kServiceDatabase;
}

std::string RunnerPidPath() {
    return platform::UnderRoot(platform::locations::kRunFolder) + "/" + kServiceName + ".runner.pid";
}

std::string ServiceLogPath() {
    return platform::UnderRoot("/var/log/velnor") + "/" + kServiceName + ".log";
}

int StartService(const std::string& installFolder, std::ostream& out) {
    if (platform::service::SystemdManages()) {
        int status = RunAndWait({Systemctl(), {"start", std::string(kServiceName) + ".service"}, "/", ""}, out);
        if (status != 0) out << "systemctl start " << kServiceName << " failed (" << status << ")\n";
        return status == 0 ? 0 : -1;
    }
    const std::string runner = installFolder + "/" + kRunnerProgram;
    const std::string program = installFolder + "/" + kServiceProgram;
    if (OpenChecked(ReadPid(RunnerPidPath()), runner, program)) return 0;  // it runs
    for (const std::string& path : {runner, program}) {
        if (std::string refused = CheckProgram(path); !refused.empty()) {
            out << "Cannot start the service: " << refused << "\n";
            return -1;
        }
    }
    const std::string runFolder = platform::UnderRoot(platform::locations::kRunFolder);
    if (MakeFolders(runFolder, 0) != 0) {
        out << "Cannot make " << runFolder << ": " << std::strerror(errno) << "\n";
        return -1;
    }
    // Administrators (group adm) read the log; the folder's group passes to its files.
    const std::string log = ServiceLogPath();
    const std::string logFolder = log.substr(0, log.rfind('/'));
    if (MakeFolders(logFolder, 02750) != 0) {
        out << "Cannot make " << logFolder << ": " << std::strerror(errno) << "\n";
        return -1;
    }
    if (const group* adm = ::getgrnam("adm")) (void)!::chown(logFolder.c_str(), ::geteuid(), adm->gr_gid);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    // The runner records its own process id and holds the file while it runs: a file left
    // by a runner that was killed is told in the log by the next one, which takes it over.
    const std::string pidPath = RunnerPidPath();
    pid_t child = Spawn(runner, {"--restart", "--log", log, "--pid-file", pidPath, program}, &actions,
                        POSIX_SPAWN_SETSID, out);
    posix_spawn_file_actions_destroy(&actions);
    if (child == 0) return -1;
    // Started once the file names it: "service velnor status" then tells it runs.
    const auto deadline = std::chrono::steady_clock::now() + kRunnerRecordLimit;
    while (ReadPid(pidPath) != child) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            out << "The runner ended as it started (" << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status))
                << "); " << log << " says why\n";
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            out << "The runner did not record its process id in " << pidPath << "\n";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

int StopService(const std::string& installFolder, UserPrograms users, std::ostream& out) {
    bool stopped = true;
    if (platform::service::SystemdManages()) {
        // Unit by unit, in the table's order (the process guard first), the service last; a
        // unit that is not there is no error: what still runs is looked for below.
        std::vector<std::string> units;
        for (std::string_view daemon : kSuiteDaemons) units.push_back(std::string(daemon) + ".service");
        units.push_back(std::string(kServiceName) + ".service");
        for (const std::string& unit : units) RunAndWait({Systemctl(), {"stop", unit}, "/", ""}, out);
    } else {
        // The runner stops the daemons below the service first, then the service.
        const std::string pidPath = RunnerPidPath();
        if (StopChecked(ReadPid(pidPath), installFolder + "/" + kRunnerProgram,
                        installFolder + "/" + kServiceProgram, kRunnerStopLimit, out)) {
            ::unlink(pidPath.c_str());
        } else {
            stopped = false;
        }
    }
    // Daemons left over from a service that ended without stopping them.
    for (std::string_view daemon : kSuiteDaemons) {
        const std::string ready = platform::drivers::ReadyPath(std::string(daemon));
        if (!StopChecked(ReadPid(ready), installFolder + "/" + std::string(daemon), "", kDaemonStopLimit, out))
            stopped = false;
    }
    if (users == UserPrograms::Keep) return stopped ? 0 : -1;
    // The user-side programs (tray agents, windows, plug-ins) of every session: their files
    // are about to go.
    if (!StopAllChecked(SuiteProcesses(installFolder), out)) stopped = false;
    auto left = SuiteProcesses(installFolder);
    for (const auto& [pid, program] : left) out << "Still running: " << pid << " " << program << "\n";
    return stopped && left.empty() ? 0 : -1;
}

int EndPrograms(const std::string& installFolder, const std::vector<std::string>& programs,
                std::ostream& out) {
    auto chosen = [&] {
        std::vector<std::pair<pid_t, std::string>> found;
        for (auto& process : SuiteProcesses(installFolder)) {
            const std::string name = process.second.substr(process.second.rfind('/') + 1);
            if (std::find(programs.begin(), programs.end(), name) != programs.end()) found.push_back(process);
        }
        return found;
    };
    bool ended = StopAllChecked(chosen(), out);
    auto left = chosen();
    for (const auto& [pid, program] : left) out << "Still running: " << pid << " " << program << "\n";
    return ended && left.empty() ? 0 : -1;
}

std::vector<std::pair<pid_t, std::string>> SuiteProcesses(const std::string& installFolder) {
    std::map<std::pair<dev_t, ino_t>, std::string> programs;
    struct stat self {};
    ::stat("/proc/self/exe", &self);
    if (DIR* folder = ::opendir(installFolder.c_str())) {
        while (dirent* entry = ::readdir(folder)) {
            struct stat info {};
            if (::fstatat(::dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0 &&
                // The tool itself (and another run of it, as a package's script) is no
                // process of the suite to stop.
                !(info.st_dev == self.st_dev && info.st_ino == self.st_ino))
                programs[{info.st_dev, info.st_ino}] = installFolder + "/" + entry->d_name;
        }
        ::closedir(folder);
    }
    std::vector<std::pair<pid_t, std::string>> found;
    const std::string ownPath = ProgramPath(::getpid());
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc)) {
            char* end = nullptr;
            long pid = std::strtol(entry->d_name, &end, 10);
            if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
            struct stat info {};
            std::string exe = std::string("/proc/") + entry->d_name + "/exe";
            if (::stat(exe.c_str(), &info) != 0) continue;
            if (auto program = programs.find({info.st_dev, info.st_ino}); program != programs.end()) {
                found.emplace_back(static_cast<pid_t>(pid), program->second);
                continue;
            }
            // A program of the folder that an upgrade has replaced since it started.
            const std::string path = ProgramPath(static_cast<pid_t>(pid));
            if (path.size() > installFolder.size() + 1 && path.compare(0, installFolder.size() + 1, installFolder + "/") == 0 &&
                path.find('/', installFolder.size() + 1) == std::string::npos && path != ownPath &&
                !(info.st_dev == self.st_dev && info.st_ino == self.st_ino))
                found.emplace_back(static_cast<pid_t>(pid), path);
        }
        ::closedir(proc);
    }
    return found;
}

}  // namespace SetupTools
