#include "velnor/install/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kestrin/format.h"
#include "velnor/volumes/path.h"
#include "kestrin/string_util.h"
#include "platform/locations.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/text.h"
#include "velnor/install/event_log.h"
#include "velnor/install/daemon_units.h"
#include "unit_sandboxes.h"

namespace Velnor::Install {

namespace {

const std::string kName(kServiceName);

// Takes group and other write away; never adds a right.
bool Tighten(const std::string& folder, std::ostream& out, const char* what) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || ::chmod(folder.c_str(), info.st_mode & 07755) != 0) {
        out << Kestrin::FormatA("Ownership taken failed for %s w/err %d\n", what, errno);
        return false;
    }
    return true;
}

}  // namespace

std::string ServiceProgramPath() {
    std::u16string path = Velnor::IO::Path::GetModulePath();
    Kestrin::StringUtil::TrimTrailingNulls(path);
    return platform::ToUtf8(path);
}

platform::service::UnitDescription ServiceUnit(const std::string& program) {
    platform::service::UnitDescription unit;
    unit.name = kName;
    unit.displayName = "Velnor Security Service";
    unit.program = program;
    // Every client costs the service descriptors; the usual default of 1024 is too few.
    unit.descriptorLimit = kServiceDescriptorLimit;
    // A reload reads the configuration file again.
    unit.reloadOnHangup = true;
    unit.sandbox = ServiceSandbox();
    return unit;
}

bool InstallService(std::ostream& out) {
    std::string program = ServiceProgramPath();
    if (program.empty()) {
        out << Kestrin::FormatA("GetModuleFileName failed w/err 0x%08lx\n", errno);
        return false;
    }
    int error = platform::service::CreateService(ServiceUnit(program));
    // A unit of that name is there already (an earlier installation): it is left as it is,
    // and installing again changes nothing that is in place.
    if (error != 0 && error != platform::service::kErrorServiceExists) {
        out << Kestrin::FormatA("CreateService failed w/err %d\n", error);
        return false;
    }
    // The driver daemons' units, ordered after the service's, so stopped before it.
    if (!InstallDaemonUnits(program, out)) return false;
    out << "Ownership taken success for service\n";
    std::string folder = program.substr(0, program.rfind('/'));
    // Whether the installation is whole is said once, by the caller, after the databases.
    if (Tighten(folder, out, "folder")) out << "Ownership taken success for folder\n";
    return true;
}

void TakeDataFolderOwnership(bool administrators, std::ostream& out) {
    std::string folder = platform::UnderRoot(platform::locations::kDataFolder);
    for (size_t slash = folder.find('/', 1); slash != std::string::npos;
         slash = folder.find('/', slash + 1)) {
        ::mkdir(folder.substr(0, slash).c_str(), 0755);
    }
    ::mkdir(folder.c_str(), 0700);
    // Removal keeps the folder as locked down as it is; only installation sets it.
    bool ok = administrators || (::chown(folder.c_str(), ::geteuid(), ::getegid()) == 0 &&
                                 ::chmod(folder.c_str(), 0700) == 0);
    struct stat info {};
    ok = ok && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (ok) {
        out << "Ownership taken success for programdata folder\n";
    } else {
        out << Kestrin::FormatA("Ownership taken failed for programdata folder w/err %d\n", errno);
    }
}

bool UninstallService(std::ostream& out) {
    TakeDataFolderOwnership(true, out);
    RemoveDaemonUnits(out);
    int error = platform::service::DeleteService(kName);
    if (error != 0) {
        out << Kestrin::FormatA("OpenService failed w/err 0x%08lx\n", error);
        return false;
    }
    return true;
}

void DeleteProductRegistryKeys() {
    if (platform::registry::DeleteKey(kSilenceKey) != 0) return;
    if (platform::registry::DeleteKey("Software\\VELNOR\\Granite") != 0) return;
    platform::registry::DeleteKey("Software\\VELNOR");
}

}  // namespace Velnor::Install
