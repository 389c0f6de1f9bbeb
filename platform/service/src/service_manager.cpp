#include "platform/service_manager.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/locations.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace platform::service {
namespace {

// Runs systemctl with the arguments and waits; its exit status, or -1.
int Systemctl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "systemctl");
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawnp(&child, "systemctl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int MakeFolders(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string partial = path.substr(0, slash);
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return errno;
        if (slash == std::string::npos) return 0;
    }
}

// A unit-file value: quoted when it holds blanks, quotes or backslashes.
std::string Quoted(const std::string& value) {
    if (value.find_first_of(" \t\"\\'") == std::string::npos) return value;
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

RestartBackoff::Duration RestartBackoff::After(Duration run) {
    if (run >= stableRun_) next_ = first_;
    const Duration pause = next_;
    next_ = std::min(next_ * 2, longest_);
    return pause;
}

bool StartedByManager() {
    return std::getenv("INVOCATION_ID") != nullptr || std::getenv(kRunnerVariable) != nullptr;
}

UniqueFd RunnerProcess(bool& gone) {
    gone = false;
    const char* value = std::getenv(kRunnerVariable);
    if (value == nullptr) return {};
    char* end = nullptr;
    const long runner = std::strtol(value, &end, 10);
    if (*value == '\0' || *end != '\0' || runner <= 1) return {};
    UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(runner), 0)));
    // Held while it is still the parent: else it has ended (and its id may be another's).
    if (!process || ::getppid() != static_cast<pid_t>(runner)) {
        gone = true;
        return {};
    }
    return process;
}

bool SystemdManages() { return RootPrefix().empty() && ::access("/run/systemd/system", F_OK) == 0; }

std::string UnitPath(const std::string& name) {
    return UnderRoot("/etc/systemd/system/" + name + ".service");
}

std::string PackagedUnitPath(const std::string& name) {
    return UnderRoot("/usr/lib/systemd/system/" + name + ".service");
}

bool UnitExists(const std::string& name) {
    struct stat info {};
    return (::lstat(UnitPath(name).c_str(), &info) == 0 && S_ISREG(info.st_mode)) ||
           (::lstat(PackagedUnitPath(name).c_str(), &info) == 0 && S_ISREG(info.st_mode));
}

std::string UnitText(const UnitDescription& unit) {
    std::string text;
    text += "[Unit]\n";
    text += "Description=" + unit.displayName + "\n";
    if (!unit.documentation.empty()) text += "Documentation=" + unit.documentation + "\n";
    text += "After=local-fs.target network.target";
    if (!unit.after.empty()) text += " " + unit.after;
    text += "\n";
    if (!unit.boundTo.empty()) text += "BindsTo=" + unit.boundTo + "\n";
    text += "\n";
    text += "[Service]\n";
    text += "Type=simple\n";
    text += "ExecStart=" + Quoted(unit.program) + "\n";
    if (unit.reloadOnHangup) text += "ExecReload=/bin/kill -HUP $MAINPID\n";
    text += unit.restartAfterAnyEnd ? "Restart=always\n" : "Restart=on-failure\n";
    text += "RestartSec=1\n";
    if (unit.noRestartStatus != 0)
        text += "RestartPreventExitStatus=" + std::to_string(unit.noRestartStatus) + "\n";
    if (!unit.afterEnd.empty()) {
        text += "ExecStopPost=";
        for (size_t i = 0; i < unit.afterEnd.size(); ++i)
            text += (i == 0 ? "" : " ") + Quoted(unit.afterEnd[i]);
        text += "\n";
    }
    if (unit.descriptorLimit > 0)
        text += "LimitNOFILE=" + std::to_string(unit.descriptorLimit) + "\n";
    std::string prefix = RootPrefix();
    if (!prefix.empty()) text += "Environment=" + Quoted("VELNOR_ROOT=" + prefix) + "\n";
    for (const std::string& line : unit.sandbox) text += line + "\n";
    // A bound unit starts with the unit it follows, never on its own.
    if (!unit.boundTo.empty()) return text;
    text += "\n[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

int CreateService(const UnitDescription& unit) {
    struct stat info {};
    if (::lstat(PackagedUnitPath(unit.name).c_str(), &info) == 0 && S_ISREG(info.st_mode)) return 0;
    std::string path = UnitPath(unit.name);
    if (::access(path.c_str(), F_OK) == 0) return kErrorServiceExists;
    std::string folder = path.substr(0, path.rfind('/'));
    if (int error = MakeFolders(folder); error != 0) return error;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return errno == EEXIST ? kErrorServiceExists : errno;
    std::string text = UnitText(unit);
    if (::write(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(fd.Get()) != 0) {
        int error = errno != 0 ? errno : EIO;
        ::unlink(path.c_str());
        return error;
    }
    ::fchmod(fd.Get(), 0644);
    if (SystemdManages()) {
        Systemctl({"daemon-reload"});
        if (unit.boundTo.empty()) Systemctl({"enable", "--quiet", unit.name + ".service"});
    }
    return 0;
}

int DeleteService(const std::string& name) {
    std::string path = UnitPath(name);
    struct stat info {};
    const bool byHand = ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    if (!byHand && !UnitExists(name)) return kErrorServiceDoesNotExist;
    if (SystemdManages()) Systemctl({"disable", "--quiet", name + ".service"});
    if (!byHand) return 0;
    if (::unlink(path.c_str()) != 0) return errno;
    if (SystemdManages()) Systemctl({"daemon-reload"});
    return 0;
}

}  // namespace platform::service
