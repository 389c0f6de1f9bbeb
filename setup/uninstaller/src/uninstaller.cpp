#include "setup/uninstaller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <ostream>
#include <sstream>

#include "netfilter/device_daemon.h"
#include "platform/locations.h"
#include "platform/text.h"
#include "setup/setup_tools.h"

namespace Uninstaller {
namespace {

// The marker word that the service program accepts from the setup tools in place of its
// access code; handed over on its standard input, never on a command line.
constexpr char kRemovalWord[] = "RemoveViaSetupTools";
// Longest uninstall password read (the service's own limit for secrets).
constexpr size_t kPasswordLimit = 1024;

std::string DpkgQuery() { return SetupTools::FirstExisting({"/usr/bin/dpkg-query", "/bin/dpkg-query"}); }
std::string Dpkg() { return SetupTools::FirstExisting({"/usr/bin/dpkg", "/bin/dpkg"}); }

// The package whose prerm script runs this program (dpkg is removing or upgrading it, so
// its files and data are not this run's to delete), or empty.
std::string PackageScript() {
    const char* package = std::getenv("DPKG_MAINTSCRIPT_PACKAGE");
    const char* script = std::getenv("DPKG_MAINTSCRIPT_NAME");
    if (package == nullptr || script == nullptr || std::strcmp(script, "prerm") != 0) return "";
    if (std::strcmp(package, kPackageName) == 0 || std::strcmp(package, kDesktopPackageName) == 0)
        return package;
    return "";
}

// Stops the service and its daemons (and with UserPrograms::End the users' programs),
// removes the network filter's chains and, for a removal, has the service program remove
// its units. 0 or -1.
int RemoveService(const std::string& installFolder, SetupTools::UserPrograms users, std::ostream& out) {
    int result = 0;
    if (!installFolder.empty() && SetupTools::StopService(installFolder, users, out) != 0) {
        out << "The service or a daemon of the suite would not stop\n";
        result = -1;
    }
    // A network filter that ended without its stop left its chains; packets would wait in
    // queues nobody reads were they without their bypass. None is kept.
    if (netfilter::RemoveAllChains() != 0) {
        out << "The network filter's firewall chains could not all be removed\n";
        result = -1;
    }
    if (users == SetupTools::UserPrograms::Keep) return result;  // an upgrade keeps the units
    const std::string program = installFolder + "/" + SetupTools::kServiceProgram;
    struct stat info {};
    if (!installFolder.empty() && SetupTools::ServiceExists() && ::lstat(program.c_str(), &info) == 0) {
        SetupTools::Run uninstall{program, {"--uninstall", "-"}, installFolder, std::string(kRemovalWord) + "\n"};
        uninstall.quiet = true;  // its steps are shown only when it fails
        int status = SetupTools::RunAndWait(uninstall, out);
        if (status != 0) {
            out << SetupTools::kServiceProgram << " --uninstall failed (" << status << ")\n";
            result = -1;
        }
    }
    return result;
}

}  // namespace

std::string GetOptionValue(const std::vector<std::string>& arguments, std::string_view word) {
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == word) return i + 1 < arguments.size() ? arguments[i + 1] : "";
    }
    return "";
}

std::optional<bool> IsPackageInstalled(const std::string& package, std::ostream& out) {
    std::string text;
    std::ostringstream ignored;  // a missing dpkg-query shows as the status below
    int status = SetupTools::RunAndWait({DpkgQuery(), {"-W", "-f=${db:Status-Status}", package}, "/", "", &text}, ignored);
    // Exit status 1 with nothing printed: dpkg knows no such package.
    if (status == 1 && text.empty()) return false;
    if (status != 0) {
        out << "dpkg-query could not tell whether " << package << " is installed (" << status << ")\n";
        return std::nullopt;
    }
    return !(text.empty() || text == "not-installed" || text == "config-files");
}

std::optional<bool> IsProductInstalled(std::ostream& out) { return IsPackageInstalled(kPackageName, out); }

int Main(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out) {
    // As a package's prerm it removes nothing and prints nothing unless a step fails: dpkg's
    // own lines tell the rest, and an upgrade only stops the service.
    const std::string script = PackageScript();
    const bool banners = script.empty();
    if (banners) out << kStartMessage << "\n";
    if (::geteuid() != 0) {
        out << "The uninstaller must run as root; nothing was changed\n";
        return 1;
    }
    bool upgrade = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if ((argument == "--fromService" || argument == "--password") && i + 1 < arguments.size()) {
            ++i;
        } else if (argument == "--upgrade" && script == kPackageName) {
            upgrade = true;
        } else if (argument != "--fromService") {
            out << "Unknown argument \"" << argument << "\" (--help shows the usage); nothing was changed\n";
            return 2;
        }
    }
    std::optional<SetupTools::EditionFolder> edition = SetupTools::FindInstallFolder();
    std::string installFolder = edition ? edition->path : "";
    std::string editionName = edition ? edition->name : "";

    if (script == kDesktopPackageName) {
        // The desktop package goes: its programs end, in every user's session.
        std::vector<std::string> programs(kDesktopPrograms.begin(), kDesktopPrograms.end());
        if (!installFolder.empty() && SetupTools::EndPrograms(installFolder, programs, out) != 0) return 1;
        return 0;
    }

    bool fromService = GetOptionValue(arguments, "--fromService") == "true";
    const bool passwordGiven = std::find(arguments.begin(), arguments.end(), "--password") != arguments.end();
    if (passwordGiven) {
        // The password is read from standard input: a command line is visible to every user.
        if (GetOptionValue(arguments, "--password") != "-") {
            out << "The password is read from standard input: give --password -; nothing was changed\n";
            return 2;
        }
        std::string line;
        std::getline(in, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kPasswordLimit) {
            out << "The password is too long; nothing was changed\n";
            return 2;
        }
        std::u16string password = platform::FromUtf8(line);
        std::fill(line.begin(), line.end(), '\0');
        PasswordCheck check = VerifyPassword(password, fromService);
        std::fill(password.begin(), password.end(), u'\0');
        if (check != PasswordCheck::Accepted) {
            out << (check == PasswordCheck::Refused ? "The uninstall password is wrong"
                                                    : "The service did not confirm the uninstall password")
                << "; nothing was changed\n"
                << kFailedMessage << "\n";
            return 1;
        }
    }

    std::optional<bool> found = IsProductInstalled(out);
    if (!found) {
        if (banners) out << kFailedMessage << "\n";
        return 1;
    }
    if (banners) out << (*found ? kProductFoundMessage : kProductNotFoundMessage) << "\n";

    if (*found && script.empty()) {
        // Purging the packages runs their prerm scripts, which are this program again: they
        // stop and unregister what the packages put in place; dpkg deletes their files.
        std::vector<std::string> purge{"--purge"};
        std::optional<bool> desktop = IsPackageInstalled(kDesktopPackageName, out);
        if (desktop.value_or(true)) purge.push_back(kDesktopPackageName);
        purge.push_back(kPackageName);
        int status = SetupTools::RunAndWait({Dpkg(), purge, "/", ""}, out);
        std::optional<bool> still = IsProductInstalled(out);
        if (status != 0 || !still || *still) {
            out << "dpkg --purge " << kPackageName << " failed (" << status << ")\n" << kFailedMessage << "\n";
            return 1;
        }
    }

    if (banners) out << kDeletingMessage << "\n";
    int result = RemoveService(installFolder, upgrade ? SetupTools::UserPrograms::Keep : SetupTools::UserPrograms::End,
                               out);
    if (script.empty() && DeleteProductFolders(installFolder, editionName, out) != 0) result = -1;
    if (result != 0) {
        if (banners) out << kFailedMessage << "\n";
        return 1;
    }
    if (banners) out << kSucceededMessage << "\n";
    return 0;
}

}  // namespace Uninstaller
