#include "velnor/shell/context_menu.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "kestrin/module_path.h"
#include "platform/text.h"
#include "platform/user_folders.h"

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

namespace {

// The folder of the running program, with its trailing "/"; empty when unknown.
std::string ProgramFolder() {
    std::string self;
    try {
        self = platform::ToUtf8(GetCurrentModulePath());
    } catch (const std::exception&) {
        return {};
    }
    while (!self.empty() && self.back() == '\0') self.pop_back();
    const size_t slash = self.rfind('/');
    return slash == std::string::npos ? std::string() : self.substr(0, slash + 1);
}

// Thunar's list of actions is a settings file of a few kilobytes: a larger one is not read,
// and so not replaced.
constexpr size_t kMaxText = size_t{4} << 20;

enum class TextRead { Read, Missing, Failed };

// The file's whole text, read in bounded blocks: Missing when there is no such file, Failed
// when it cannot be read or is larger than kMaxText.
TextRead ReadText(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? TextRead::Missing : TextRead::Failed;
    text.clear();
    char block[16384];
    TextRead outcome = TextRead::Read;
    for (;;) {
        // At most one byte beyond the limit, which tells a file that is too large.
        const size_t want = std::min(sizeof block, kMaxText + 1 - text.size());
        const ssize_t got = ::read(fd, block, want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 || text.size() + static_cast<size_t>(got) > kMaxText) {
            outcome = TextRead::Failed;
            break;
        }
        if (got == 0) break;
        text.append(block, static_cast<size_t>(got));
    }
    ::close(fd);
    return outcome;
}

constexpr std::string_view kActionsEnd = "</actions>";

}  // namespace

std::string GuiProgramPath() {
    const std::string folder = ProgramFolder();
    return folder.empty() ? std::string() : folder + kGuiProgram;
}

bool AddThunarAction(const std::string& actionFile, std::string* error) {
    std::string ours;
    const bool read = ReadText(actionFile, ours) == TextRead::Read;
    const size_t begin = read ? ours.find("<action>") : std::string::npos;
    const size_t end = read ? ours.find("</action>", begin) : std::string::npos;
    const size_t idAt = read ? ours.find("<unique-id>") : std::string::npos;
    const size_t idEnd = read ? ours.find("</unique-id>", idAt) : std::string::npos;
    if (begin == std::string::npos || end == std::string::npos || idAt == std::string::npos ||
        idEnd == std::string::npos) {
        *error = "cannot read the action in " + actionFile;
        return false;
    }
    const std::string action = ours.substr(begin, end + 9 - begin);
    const std::string id = ours.substr(idAt, idEnd + 12 - idAt);

    const std::string config = platform::UserFolder("XDG_CONFIG_HOME", ".config");
    if (config.empty()) {
        *error = "no folder for Thunar's settings (neither XDG_CONFIG_HOME nor HOME is set)";
        return false;
    }
    const std::string folder = config + "/Thunar";
    const std::string target = folder + "/uca.xml";
    std::string actions;
    TextRead found = ReadText(target, actions);
    // A list that is there but cannot be read is the user's still: it is not replaced.
    if (found == TextRead::Failed) {
        *error = "cannot read " + target + " (or it is larger than 4 MiB); it is left as it is";
        return false;
    }
    if (found == TextRead::Missing) {
        const char* dirs = std::getenv("XDG_CONFIG_DIRS");
        std::istringstream list(dirs != nullptr && dirs[0] != '\0' ? dirs : "/etc/xdg");
        for (std::string dir; found != TextRead::Read && std::getline(list, dir, ':');) {
            if (!dir.empty() && dir[0] == '/') found = ReadText(dir + "/Thunar/uca.xml", actions);
        }
    }
    if (found != TextRead::Read)
        actions = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n</actions>\n";
    if (actions.find(id) != std::string::npos) return true;
    const size_t close = actions.rfind(kActionsEnd);
    if (close == std::string::npos) {
        *error = target + " holds no list of actions; it is left as it is";
        return false;
    }
    actions.insert(close, action + "\n");

    for (size_t at = 1; at != std::string::npos;) {
        at = folder.find('/', at + 1);
        ::mkdir(folder.substr(0, at).c_str(), 0755);
    }
    const std::string fresh = target + ".velnor-new";
    {
        std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
        out << actions;
        out.flush();
        if (!out) {
            *error = "cannot write " + fresh + ": " + std::strerror(errno);
            ::unlink(fresh.c_str());
            return false;
        }
    }
    if (::rename(fresh.c_str(), target.c_str()) != 0) {
        *error = "cannot replace " + target + ": " + std::strerror(errno);
        ::unlink(fresh.c_str());
        return false;
    }
    return true;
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
               "       Velnor.ShellExtension --add-thunar-action\n"
               "Starts Velnor.Gui (from this program's folder) to scan the paths; the file\n"
               "managers' \""
            << kMenuText
            << "\" item runs it with the selected files and folders.\n"
               "--add-thunar-action puts that item in Thunar's custom actions of this user.\n";
        return 0;
    }
    if (paths.size() == 1 && paths[0] == "--add-thunar-action") {
        std::string error;
        if (!AddThunarAction(ProgramFolder() + kThunarActionFile, &error)) {
            err << "Velnor.ShellExtension: " << error << "\n";
            return 1;
        }
        out << "Thunar shows \"" << kMenuText << "\" from its next start.\n";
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
