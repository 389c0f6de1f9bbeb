// Velnor.Windows.Uninstaller: removes the whole suite from the machine. Run as root; any
// other user gets a message, a non-zero exit status, and nothing changed.
//
// Order: the optional uninstall password (the settings password) is checked with the
// running service; the packages are looked up with dpkg and, when installed, purged (their
// prerm scripts run this program again, which stops the service and its daemons, ends the
// users' programs, removes the firewall chains and has the service program remove its
// units); then the same removal steps run here for what a package did not hold, and the
// suite's known folders and files are deleted. "Uninstall succeeded." comes only after every
// step succeeded.
//
// Started from a package's prerm script the program only stops and unregisters: the files
// are dpkg's, the data folder the purge's. As velnor's prerm for an upgrade (--upgrade) it
// stops the service and its daemons and nothing else: the users' programs reconnect to the
// new service, which the package's postinst starts. As velnor-desktop's prerm it ends the
// desktop programs and nothing else.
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
// The desktop package: it depends on kPackageName, so it goes first.
inline constexpr char kDesktopPackageName[] = "velnor-desktop";
// The programs of the desktop package, ended when it is removed.
inline constexpr std::array<std::string_view, 4> kDesktopPrograms = {
    "Velnor.Gui", "Velnor.Gui.SystemTray", "Velnor.OutlookAddin", "Velnor.ShellExtension"};

// Messages, one a line on standard output.
inline constexpr char kStartMessage[] = "VELNOR Uninstaller starting...";
inline constexpr char kProductFoundMessage[] = "Installed product found. Uninstall process started";
inline constexpr char kProductNotFoundMessage[] = "Installed product not found. Looking for files";
inline constexpr char kDeletingMessage[] = "Deleting VELNOR files";
inline constexpr char kSucceededMessage[] = "Uninstall succeeded.";
inline constexpr char kFailedMessage[] = "Uninstall failed";

// The files the package puts outside the suite's own folders, deleted by a run that finds
// no package (a copy installed by hand). Under $VELNOR_ROOT.
inline constexpr std::array<std::string_view, 8> kDesktopFiles = {
    "/etc/xdg/autostart/velnor-tray.desktop",
    "/etc/xdg/autostart/velnor-mail.desktop",
    "/usr/lib/systemd/user/velnor-mail.service",
    "/etc/systemd/user/default.target.wants/velnor-mail.service",
    "/usr/share/kio/servicemenus/velnor-scan.desktop",
    "/usr/share/nemo/actions/velnor-scan.nemo_action",
    "/usr/share/file-manager/actions/velnor-scan.desktop",
    "/usr/share/nautilus-python/extensions/velnor-scan.py",
};
// The suite's own folders deleted whole besides the install and data folders.
inline constexpr std::array<std::string_view, 4> kSuiteFolders = {"/etc/VELNOR", "/var/lib/VELNOR/registry",
                                                                  "/run/velnor", "/var/log/velnor"};

// The argument after the first one equal to `word` (exact case); empty when the word is
// missing or last.
std::string GetOptionValue(const std::vector<std::string>& arguments, std::string_view word);

// The request message that hands the uninstall password to the service's settings-password
// check (request kind 107, VerifySettingsPassword).
std::vector<uint8_t> VerifyPasswordMessage(const std::u16string& password);
// The service's answer from a reply: its bool, only from a reply of kind 41 that holds it.
std::optional<bool> ReadVerifyPasswordReply(const uint8_t* data, size_t size);

enum class PasswordCheck { Accepted, Refused, NoAnswer };
// Asks the running service whether `password` is the settings password. A refusal sets the
// from-service flag false and an acceptance true; no service, a broken exchange, an empty
// reply or a reply of another kind leave it and answer NoAnswer.
PasswordCheck VerifyPassword(const std::u16string& password, bool& fromService);

// Whether dpkg holds the package (in any state but "not installed" and "config files
// only"). Empty when dpkg-query could not tell (missing, failed).
std::optional<bool> IsPackageInstalled(const std::string& package, std::ostream& out);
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

// The program: arguments without the program name ("--upgrade" only from velnor's prerm).
// Exit status 0 when the suite is removed; 1 when a step failed, the user is not root, or
// the password was not accepted; 2 for bad arguments.
int Main(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out);

}  // namespace Uninstaller
