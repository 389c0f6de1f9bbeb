#include "velnor/install/command_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <exception>

#include "kestrin/format.h"
#include "kestrin/string_util.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"
#include "velnor/database/init_database.h"
#include "velnor/database/settings_store.h"
#include "velnor/install/data_folder.h"
#include "velnor/install/event_log.h"
#include "velnor/install/install.h"
#include "velnor/install/security_center.h"
#include "velnor/install/suite_folders.h"

namespace Velnor::Install {

using Velnor::Seams::DataPaths;

namespace {

const std::string kName(kServiceName);

// The remote management host (trailing NULs removed) and its key, as the Settings row holds
// them: {"remoteHostAddresses":[{"address":"..."}]}.
void StoreRemoteManagementHost(Velnor::Database::ServiceDatabase& database, std::u16string host,
                               const std::u16string& key) {
    Kestrin::StringUtil::TrimTrailingNulls(host);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    const std::string address = platform::ToUtf8(host);
    writer.StartObject();
    writer.Key("remoteHostAddresses");
    writer.StartArray();
    writer.StartObject();
    writer.Key("address");
    writer.String(address.data(), static_cast<rapidjson::SizeType>(address.size()));
    writer.EndObject();
    writer.EndArray();
    writer.EndObject();
    database.SaveRemoteHost(std::string(buffer.GetString(), buffer.GetSize()), key);
}

// The build's fixed moment (SOURCE_DATE_EPOCH, or the date of the packages' changelog
// entry), in UTC, written as a compiler writes its date and time ("Dec  4 2026 10:00:00").
std::string BuildMoment() {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t built = VELNOR_BUILD_EPOCH;
    std::tm utc{};
    if (::gmtime_r(&built, &utc) == nullptr) return "?";
    return Kestrin::FormatA("%s %2d %d %02d:%02d:%02d", kMonths[utc.tm_mon], utc.tm_mday,
                            utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string Banner() {
    return std::string("Velnor Service (") + "Windows" + "-" + "AMD64" + ", Build: " +
           BuildMoment() + ")\n\n";
}

constexpr char kUsage[] =
    "Usage: Velnor.Windows.Service [--install [OPTIONS] | --uninstall WORD | --protect | --help]\n"
    "\n"
    "Without an argument the program runs as the protection service; the service manager (or\n"
    "velnor-service-runner) starts it that way.\n"
    "\n"
    "  --install [--alpha|--beta]   install: service unit, data folder, databases; update\n"
    "                               channel 1 (--alpha), 2 (--beta) or 3\n"
    "  --install --host H --secret SOURCE\n"
    "                               also store the remote management host H and its key, read\n"
    "                               from SOURCE: - for standard input, or a file of mode 0600\n"
    "  --install ... --silentInstall true|false --scanLogEnable true|false\n"
    "                --installLocation PATH\n"
    "                               stored settings\n"
    "  --uninstall WORD             remove the installation (root only); WORD is the marker\n"
    "                               word, or - to read it from standard input\n"
    "  --protect                    (re)install the process-protection driver\n"
    "  --help                       this text\n"
    "\n"
    "Every location lies under $VELNOR_ROOT (empty: the real root).\n"
    "Exit status: 0 done; 1 the work failed or was refused; 2 an unknown argument.\n";

int Install(const std::vector<std::string>& args, std::istream& in, std::ostream& out) {
    // A tree another user prepared is taken over or refused before anything is put in it.
    if (std::string failure; !SecureSuiteFolders(failure)) {
        out << failure << "\n" << Kestrin::FormatA("%s is not installed.\n", kName.c_str());
        return 1;
    }
    if (!InstallService(out)) {
        out << Kestrin::FormatA("%s is not installed.\n", kName.c_str());
        return 1;
    }
    bool ok = true;
    int32_t channel = 3;
    if (args.size() == 3) channel = args[2] == "--alpha" ? 1 : args[2] == "--beta" ? 2 : 3;
    try {
        // The stored settings alone: nothing of the running service is made.
        const DataPaths paths = MakeServiceDataFolder();
        WriteServiceEventLog("InitPaths end");
        Velnor::Database::ServiceDatabase database;
        OpenServiceDatabases(database, paths);
        WriteServiceEventLog("InitDatabase end");
        Velnor::Database::SettingsStore settings(database);
        settings.StoreInstallation(channel);
        if (args.size() != 3 && args.size() >= 6 && args[2] == "--host" && args[4] == "--secret") {
            std::u16string secret;
            std::u16string host = platform::FromUtf8(args[3]);
            if (!ReadSecret(args[5], in, out, secret)) {
                ok = false;
            } else if (!host.empty() && !secret.empty()) {
                StoreRemoteManagementHost(database, std::move(host), secret);
            }
        }
        std::vector<std::string> rest(args.begin() + 1, args.end());
        if (std::string value = FindOptionValue(rest, "--silentInstall"); !value.empty()) {
            settings.SetFlag(Velnor::Database::SettingKey::isSilentInstall, value == "true");
        }
        if (std::string value = FindOptionValue(rest, "--scanLogEnable"); !value.empty()) {
            settings.SetFlag(Velnor::Database::SettingKey::realTimeScanLogActive, value == "true");
        }
        if (std::string value = FindOptionValue(rest, "--installLocation"); !value.empty()) {
            settings.SetText(Velnor::Database::SettingKey::installLocation,
                             platform::FromUtf8(value));
        }
    } catch (const std::exception& error) {
        out << "Installation of the databases failed: " << error.what() << "\n";
        ok = false;
    }
    TakeDataFolderOwnership(false, out);
    // A refused or failed database is no installation, whatever came before it.
    out << Kestrin::FormatA(ok ? "%s is installed.\n" : "%s is not installed.\n", kName.c_str());
    return ok ? 0 : 1;
}

// The uninstaller's access code of today: year, month and day written one after another.
std::string TodaysAccessCode() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return Kestrin::FormatA("%d%d%d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

int Uninstall(const std::vector<std::string>& args, std::istream& in, std::ostream& out) {
    if (args.size() != 3) {
        out << "--uninstall takes one word (--help shows the usage).\n";
        return 2;
    }
    if (::geteuid() != 0) {
        out << Kestrin::FormatA("Removing %s needs root.\n", kName.c_str());
        return 1;
    }
    std::u16string word;
    if (args[2] == "-") {
        if (!ReadSecret("-", in, out, word)) return 1;
    } else {
        word = platform::FromUtf8(args[2]);
    }
    // The stored marker word alone: nothing of the running service is made.
    Velnor::Database::ServiceDatabase database;
    Velnor::Database::DatabasePaths paths = Velnor::Database::DatabasePaths::InDataFolder();
    if (::access(platform::ToUtf8(paths.Main).c_str(), F_OK) == 0) database.SetPath(paths.Main);
    if (platform::ToUtf8(word) != TodaysAccessCode() &&
        !Velnor::Database::SettingsStore(database).IsUninstallMarker(word))
        return 1;

    if (!UninstallService(out)) {
        out << Kestrin::FormatA("%s is could not removed.\n", kName.c_str());
        return 1;
    }
    SecurityCenter().UnregisterFromSecurityCenter();
    DeleteProductRegistryKeys();
    out << Kestrin::FormatA("%s is removed.\n", kName.c_str());
    return 0;
}

int Protect() {
    // The process-protection driver is a daemon of its own, installed from the install
    // folder with the suite; until it is there this reports its absence.
    WriteServiceEventLog("LoadDriver failed, exiting error code: 2");
    return 1;
}

}  // namespace

std::string FindOptionValue(const std::vector<std::string>& args, const std::string& option) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == option) return i + 1 < args.size() ? args[i + 1] : std::string();
    }
    return {};
}

bool ReadSecret(const std::string& source, std::istream& in, std::ostream& out,
                std::u16string& secret) {
    std::string line;
    if (source == "-") {
        if (!std::getline(in, line)) {
            out << "No secret on standard input.\n";
            return false;
        }
    } else {
        platform::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (!fd || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            (info.st_mode & 0777) != 0600 || (info.st_uid != ::geteuid() && info.st_uid != 0)) {
            out << "The secret is read from standard input (-) or from a file of mode 0600.\n";
            return false;
        }
        char buffer[4096];
        ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0) {
            out << "The secret file cannot be read.\n";
            return false;
        }
        line.assign(buffer, static_cast<size_t>(n));
        line = line.substr(0, line.find('\n'));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    secret = platform::FromUtf8(line);
    return true;
}

int RunServiceProgram(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                      const ServiceMode& serviceMode) {
    out << Banner();
    out.flush();
    if (args.size() < 2) return serviceMode(out);
    const std::string& mode = args[1];
    if (mode == "--install") return Install(args, in, out);
    if (mode == "--uninstall") return Uninstall(args, in, out);
    if (mode == "--protect") return Protect();
    if (mode == "--help" || mode == "-h") {
        out << kUsage;
        return 0;
    }
    out << "Unknown argument \"" << mode << "\" (--help shows the usage).\n";
    return 2;
}

}  // namespace Velnor::Install
