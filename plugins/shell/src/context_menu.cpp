#include "velnor/shell/context_menu.h"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

extern char** environ;

namespace Velnor::Shell {

std::vector<std::string> BuildScanCommand(const std::string& guiProgram,
                                          const std::vector<std::string>& paths,
                                          const std::string& currentFolder) {
    std::vector<std::string> argv{guiProgram, "scan"};
    for (const std::string& path : paths) {
        argv.emplace_back("-path");
        if (!path.empty() && path[0] == '/') {
            argv.push_back(path);
        } else {
            argv.push_back(currentFolder + (currentFolder.ends_with('/') ? "" : "/") + path);
        }
    }
    return argv;
}

std::string GuiProgramPath() {
    char self[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", self, PATH_MAX);
    if (n <= 0) return {};
    std::string folder(self, static_cast<size_t>(n));
    folder.erase(folder.find_last_of('/') + 1);
    return folder + kGuiProgram;
}

pid_t StartProgram(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return pid;
}

int RunShellExtension(const std::vector<std::string>& args, std::ostream& out,
                      std::ostream& err) {
    std::vector<std::string> paths = args;
    if (!paths.empty() && paths[0] == "--help") {
        out << "Usage: Velnor.ShellExtension PATH...\n"
               "Starts Velnor.Gui (from this program's folder) to scan the paths; the file\n"
               "managers' \""
            << kMenuText << "\" item runs it with the selected files and folders.\n";
        return 0;
    }
    if (!paths.empty() && paths[0] == "--") paths.erase(paths.begin());
    if (paths.empty()) {
        err << "Velnor.ShellExtension: no path to scan\n";
        return 2;
    }
    for (const std::string& path : paths) {
        if (path.empty()) {
            err << "Velnor.ShellExtension: an empty path cannot be scanned\n";
            return 2;
        }
    }
    char cwd[PATH_MAX + 1];
    const std::string current = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    const std::vector<std::string> argv = BuildScanCommand(GuiProgramPath(), paths, current);
    if (StartProgram(argv) < 0) {
        err << "Velnor.ShellExtension: cannot start " << argv[0] << ": " << std::strerror(errno)
            << "\n";
        return 1;
    }
    return 0;
}

}  // namespace Velnor::Shell
