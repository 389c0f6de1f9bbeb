// Velnor.ShellExtension: the file managers' "Scan with VELNOR Granite" item. It takes the
// selected paths as its arguments and starts Velnor.Gui, from its own folder, with the
// scan command: "scan" followed by "-path" and one path per selected item.
//
// The program is started directly (posix_spawn), never through a shell, and each path is
// one argument of its own, byte for byte: spaces, quotes, "|", ";", "$(...)", line breaks
// and bytes that are not UTF-8 all arrive as they were selected. Relative paths are made
// absolute against the current folder (Velnor.Gui takes only absolute ones).
#pragma once

#include <sys/types.h>

#include <ostream>
#include <string>
#include <vector>

namespace Velnor::Shell {

inline constexpr char kMenuText[] = "Scan with VELNOR Granite";
inline constexpr char kGuiProgram[] = "Velnor.Gui";
inline constexpr char kThunarActionFile[] = "velnor-scan.uca.xml";

// The argument list of the scan command, the program path first.
std::vector<std::string> BuildScanCommand(const std::string& guiProgram,
                                          const std::vector<std::string>& paths,
                                          const std::string& currentFolder);

// Velnor.Gui beside the running program.
std::string GuiProgramPath();

// Starts argv[0] with the arguments and the caller's environment; the child's id, or -1
// (errno set) when it could not be started.
pid_t StartProgram(const std::vector<std::string>& argv);

// The Thunar custom action (velnor-scan.uca.xml beside the running program), added to the
// user's ~/.config/Thunar/uca.xml ($XDG_CONFIG_HOME) unless it is there already. A user
// without that file starts from the system's (the first Thunar/uca.xml of
// $XDG_CONFIG_DIRS, default /etc/xdg), so Thunar's own actions stay. The file is replaced
// whole (a new file renamed into place). False with the reason in *error.
bool AddThunarAction(const std::string& actionFile, std::string* error);

// The whole program: 0 when Velnor.Gui was started, 1 when it could not be, 2 for a bad
// command line (no path, or an empty one). Messages go to err. With --add-thunar-action
// it adds the Thunar action instead (0 added or there already, 1 failed).
int RunShellExtension(const std::vector<std::string>& args, std::ostream& out,
                      std::ostream& err);

}  // namespace Velnor::Shell
