// Velnor.Windows.Uninstaller: removes the whole suite from the machine. Run as root; any
// other user gets a message, a non-zero exit status, and nothing changed.
//
// Order: the optional uninstall password is checked with the running service; the package
// is looked up with dpkg and, when installed, purged (its prerm script runs this program
// again, which stops the service and its daemons, removes their firewall chains and has
// the service program remove its units); then the same removal steps run here for what a
// package did not hold, and the suite's known folders and files are deleted. Started from
// the package's own prerm script the program only stops and unregisters: the files are
// dpkg's, the data folder the purge's.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Uninstaller {

inline constexpr char kPackageName[] = "velnor";

// Messages, one a line on standard output.
inline constexpr char kStartMessage[] = "VELNOR Uninstaller starting...";
inline constexpr char kProductFoundMessage[] = "Installed product found. Uninstall process started";
inline constexpr char kProductNotFoundMessage[] = "Installed product not found. Looking for files";
inline constexpr char kDeletingMessage[] = "Deleting VELNOR files";
inline constexpr char kSucceededMessage[] = "Uninstall succeeded.";
inline constexpr char kFailedMessage[] = "Uninstall failed";

// The files the package puts outside the suite's own folders, deleted by a run that finds
// no package (a copy installed by hand). Under $VELNOR_ROOT.
inline constexpr std::array<std::string_view, 4> kDesktopFiles = {
    "/etc/xdg/autostart/velnor-tray.desktop",
    "/usr/share/kio/servicemenus/velnor-scan.desktop",
    "/usr/share/nemo/actions/velnor-scan.nemo_action",
    "/usr/share/file-manager/actions/velnor-scan.desktop",
};
// The suite's own folders deleted whole besides the install and data folders.
inline constexpr std::array<std::string_view, 2> kSuiteFolders = {"/etc/VELNOR", "/run/velnor"};

// The argument after the first one equal to `word` (exact case); empty when the word is
// missing or last.
std::string GetOptionValue(const std::vector<std::string>& arguments, std::string_view word);

// The request message that hands the uninstall password to the service (request kind 97).
std::vector<uint8_t> VerifyUninstallKeyMessage(const std::u16string& password);
// The service's answer from a reply: its bool, only from a reply of kind 39 that holds it.
std::optional<bool> ReadVerifyUninstallKeyReply(const uint8_t* data, size_t size);

enum class PasswordCheck { Accepted, Refused, NoAnswer };
// Asks the running service whether `password` is the uninstall password. A refusal sets the
// from-service flag false and an acceptance true; no service, a broken exchange, an empty
// reply or a reply of another kind leave it and answer NoAnswer.
PasswordCheck VerifyPassword(const std::u16string& password, bool& fromService);

// Whether dpkg holds the package (in any state but "not installed" and "config files
// only"). Empty when dpkg-query could not tell (missing, failed).
std::optional<bool> IsProductInstalled(std::ostream& out);

// Deletes a folder and everything in it without following any symbolic link (none may lie
// on the path either) and without crossing into another file system. `path` must be
// absolute, hold no "." or ".." part and be more than "/". 0 when the folder is gone (or
// never was), -1 with a line on `out` otherwise.
int DeleteFolder(const std::string& path, std::ostream& out);
// The install folder (found by the edition search) and the edition's data folder, then
// the suite's other folders; empty parents /opt/VELNOR and /var/lib/VELNOR go too. An
// empty install folder or edition name deletes nothing in their place.
int DeleteProductFolders(const std::string& installFolder, const std::string& editionName, std::ostream& out);

// The program: arguments without the program name. Exit status 0 when the suite is
// removed; 1 when a step failed, the user is not root, or the password was not accepted;
// 2 for bad arguments.
int Main(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out);

}  // namespace Uninstaller
