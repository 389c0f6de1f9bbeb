#include "velnor/install/suite_folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "kestrin/format.h"
#include "platform/locations.h"

namespace Velnor::Install {

namespace {

bool TrustedOwner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

std::string Reason(int error) { return std::strerror(error); }

// One folder: a real folder (not a link), owned by a trusted user, writable by its owner
// alone. A folder that is not so is taken over when this process may; otherwise refused.
bool SecureFolder(const std::string& folder, std::string& failure) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        if (errno == ENOENT) return true;  // made later, by us, with our modes
        failure = Kestrin::FormatA("Folder %s cannot be checked: %s", folder.c_str(),
                                   Reason(errno).c_str());
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        failure = Kestrin::FormatA("Folder %s is %s, not a folder; refusing to use it",
                                   folder.c_str(),
                                   S_ISLNK(info.st_mode) ? "a symbolic link" : "a file");
        return false;
    }
    if (TrustedOwner(info.st_uid) && (info.st_mode & 022) == 0) return true;
    // Taken over: the owner becomes this (root) process, and group and others lose write.
    if ((!TrustedOwner(info.st_uid) && ::lchown(folder.c_str(), ::geteuid(), ::getegid()) != 0) ||
        ::chmod(folder.c_str(), info.st_mode & 07755) != 0) {
        failure = Kestrin::FormatA(
            "Folder %s is owned by uid %d with mode %04o and cannot be taken over: %s",
            folder.c_str(), static_cast<int>(info.st_uid), info.st_mode & 07777,
            Reason(errno).c_str());
        return false;
    }
    return true;
}

}  // namespace

void MakeFolder(const std::string& folder, mode_t mode) {
    // The modes hold whatever the service's umask (its unit's UMask=0077): users reach the
    // sockets in the run-time folder through the parents made here.
    const auto make = [](const std::string& path, mode_t wanted) {
        if (::mkdir(path.c_str(), wanted) == 0) ::chmod(path.c_str(), wanted);
    };
    for (size_t slash = folder.find('/', 1); slash != std::string::npos;
         slash = folder.find('/', slash + 1)) {
        make(folder.substr(0, slash), 0755);
    }
    make(folder, mode);
}

bool SecureSuiteFolders(std::string& failure) {
    const std::string prefix = platform::RootPrefix();
    MakeFolder(platform::UnderRoot(platform::locations::kDataFolder), 0700);
    MakeFolder(platform::UnderRoot(platform::locations::kRunFolder), 0755);
    if (!prefix.empty() && !SecureFolder(prefix, failure)) return false;
    for (std::string_view suite :
         {platform::locations::kDataFolder, platform::locations::kRunFolder,
          platform::locations::kRegistryFolder, platform::locations::kStateRegistryFolder,
          platform::locations::kRunRegistryFolder,
          platform::locations::kComFolder,
          platform::locations::kInstallFolder}) {
        // Each folder from the top down, so that a parent is safe before its child is looked
        // at.
        for (size_t slash = suite.find('/', 1);; slash = suite.find('/', slash + 1)) {
            const std::string_view part = suite.substr(0, slash);
            if (!SecureFolder(prefix + std::string(part), failure)) return false;
            if (slash == std::string_view::npos) break;
        }
    }
    return true;
}

void CheckTrustedFile(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return;
        throw std::runtime_error(path + " cannot be checked: " + Reason(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        throw std::runtime_error(path + " is not a regular file; refusing to open it");
    }
    if (!TrustedOwner(info.st_uid) || (info.st_mode & 022) != 0) {
        throw std::runtime_error(Kestrin::FormatA(
            "%s is owned by uid %d with mode %04o; refusing to open a file another user can "
            "change",
            path.c_str(), static_cast<int>(info.st_uid), info.st_mode & 07777));
    }
}

bool LockRunFolder(std::string& failure) {
    const std::string folder = platform::UnderRoot(platform::locations::kRunFolder);
    MakeFolder(folder, 0755);
    // Kept open (and locked) for the life of the process; not passed to children.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        failure = "The run folder " + folder + " cannot be opened: " + Reason(errno);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        failure = error == EWOULDBLOCK
                      ? "Another instance of the service is running (it holds the run folder " +
                            folder + ")"
                      : "The run folder " + folder + " cannot be locked: " + Reason(error);
        return false;
    }
    return true;
}

}  // namespace Velnor::Install
