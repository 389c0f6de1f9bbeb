#include "setup/service_installer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/locations.h"
#include "platform/unique_fd.h"
#include "setup/setup_tools.h"

namespace ServiceInstaller {
namespace {

using platform::UniqueFd;

// Copies one regular file, not following links on either side; false on any failure.
bool CopyFile(int fromFolder, int toFolder, const char* name) {
    UniqueFd from(::openat(fromFolder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!from || ::fstat(from.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    UniqueFd to(::openat(toFolder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to) return false;
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = ::read(from.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            ssize_t put = ::write(to.Get(), buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            done += put;
        }
    }
    return ::fsync(to.Get()) == 0;
}

void RemoveFlatFolder(const std::string& path) {
    if (DIR* folder = ::opendir(path.c_str())) {
        while (dirent* entry = ::readdir(folder)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                ::unlinkat(::dirfd(folder), entry->d_name, 0);
        }
        ::closedir(folder);
    }
    ::rmdir(path.c_str());
}

}  // namespace

int SeedSignatures(const std::string& installFolder, std::ostream& out) {
    const std::string bundled = installFolder + "/" + SetupTools::kBundledSignatures;
    const std::string data = platform::UnderRoot(platform::locations::kDataFolder);
    const std::string target = data + "/Signatures";
    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0) return 0;  // a set is in place: an update's, keep it
    UniqueFd from(::open(bundled.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!from) {
        out << "No bundled signature set in " << bundled << ": the service starts without one\n";
        return 0;
    }
    const std::string staging = data + "/Signatures.partial";
    RemoveFlatFolder(staging);
    if (::mkdir(staging.c_str(), 0700) != 0) {
        out << "Cannot make " << staging << ": " << std::strerror(errno) << "\n";
        return -1;
    }
    UniqueFd to(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DIR* listing = ::fdopendir(::dup(from.Get()));
    bool ok = to && listing != nullptr;
    while (ok) {
        dirent* entry = ::readdir(listing);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.') continue;
        ok = CopyFile(from.Get(), to.Get(), entry->d_name);
        if (!ok) out << "Cannot copy " << bundled << "/" << entry->d_name << ": " << std::strerror(errno) << "\n";
    }
    if (listing != nullptr) ::closedir(listing);
    if (ok && (::fsync(to.Get()) != 0 || ::rename(staging.c_str(), target.c_str()) != 0)) {
        out << "Cannot put the signature set in place at " << target << ": " << std::strerror(errno) << "\n";
        ok = false;
    }
    if (!ok) {
        RemoveFlatFolder(staging);
        return -1;
    }
    return 0;
}

int Main(std::ostream& out, bool restart) {
    if (::geteuid() != 0) {
        out << "Velnor.Service.Installer must run as root\n";
        return 1;
    }
    std::optional<SetupTools::EditionFolder> edition = SetupTools::FindInstallFolder();
    if (!edition) {
        out << "No edition folder under " << platform::UnderRoot(SetupTools::kInstallRoot) << "\n";
        return 1;
    }
    const std::string& folder = edition->path;
    // The service program installs once: the unit (a package ships its own), the data
    // folder and the databases. Run again, the installer only starts a stopped service.
    struct stat info {};
    if (!SetupTools::ServiceExists() || ::lstat(SetupTools::ServiceDatabasePath().c_str(), &info) != 0) {
        // What the service program says while it installs is shown only when it fails: a
        // package's installation prints nothing on success.
        SetupTools::Run install{folder + "/" + SetupTools::kServiceProgram, {"--install"}, folder, ""};
        install.quiet = true;
        int status = SetupTools::RunAndWait(install, out);
        if (status != 0) {
            out << SetupTools::kServiceProgram << " --install failed (" << status << ")\n";
            return 1;
        }
    }
    if (SeedSignatures(folder, out) != 0) return 1;
    if (restart && SetupTools::StopService(folder, SetupTools::UserPrograms::Keep, out) != 0) return 1;
    if (SetupTools::StartService(folder, out) != 0) return 1;
    return 0;
}

}  // namespace ServiceInstaller
