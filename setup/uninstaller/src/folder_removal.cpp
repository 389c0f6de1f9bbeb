#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "platform/locations.h"
#include "platform/unique_fd.h"
#include "setup/setup_tools.h"
#include "setup/uninstaller.h"

namespace Uninstaller {
namespace {

using platform::UniqueFd;

bool IsPlainAbsolute(const std::string& path) {
    if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
    for (size_t start = 1; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string_view part(path.data() + start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// The folder `path` names, opened without following a link anywhere on the way.
UniqueFd OpenNoLinks(const std::string& path, uint64_t flags) {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    return UniqueFd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
}

// Deletes the folder `name` under `parent` and all it holds, on the device `device` only.
bool RemoveTree(int parent, const char* name, dev_t device, const std::string& shown, std::ostream& out) {
    UniqueFd folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!folder || ::fstat(folder.Get(), &info) != 0) {
        out << "Cannot open " << shown << ": " << std::strerror(errno) << "\n";
        return false;
    }
    if (info.st_dev != device) {
        out << "Not deleted: " << shown << " is another file system's\n";
        return false;
    }
    DIR* listing = ::fdopendir(::dup(folder.Get()));
    if (listing == nullptr) return false;
    bool ok = true;
    while (dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat child {};
        if (::fstatat(folder.Get(), entry->d_name, &child, AT_SYMLINK_NOFOLLOW) != 0) continue;
        std::string childShown = shown + "/" + entry->d_name;
        if (S_ISDIR(child.st_mode)) {
            ok = RemoveTree(folder.Get(), entry->d_name, device, childShown, out) && ok;
        } else if (::unlinkat(folder.Get(), entry->d_name, 0) != 0 && errno != ENOENT) {
            out << "Cannot delete " << childShown << ": " << std::strerror(errno) << "\n";
            ok = false;
        }
    }
    ::closedir(listing);
    if (ok && ::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        out << "Cannot delete " << shown << ": " << std::strerror(errno) << "\n";
        ok = false;
    }
    return ok;
}

// Removes a folder only when it is empty; an absent or non-empty one is no error.
void RemoveIfEmpty(const std::string& path) {
    size_t slash = path.rfind('/');
    UniqueFd parent = OpenNoLinks(slash == 0 ? "/" : path.substr(0, slash), O_PATH | O_DIRECTORY);
    if (parent) ::unlinkat(parent.Get(), path.c_str() + slash + 1, AT_REMOVEDIR);
}

int DeleteFile(const std::string& path, std::ostream& out) {
    size_t slash = path.rfind('/');
    UniqueFd parent = OpenNoLinks(path.substr(0, slash), O_PATH | O_DIRECTORY);
    if (!parent) return errno == ENOENT ? 0 : -1;
    if (::unlinkat(parent.Get(), path.c_str() + slash + 1, 0) != 0 && errno != ENOENT) {
        out << "Cannot delete " << path << ": " << std::strerror(errno) << "\n";
        return -1;
    }
    return 0;
}

}  // namespace

int DeleteFolder(const std::string& path, std::ostream& out) {
    if (!IsPlainAbsolute(path)) {
        out << "Not deleted: \"" << path << "\" is no plain absolute folder path\n";
        return -1;
    }
    size_t slash = path.rfind('/');
    const std::string parentPath = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    UniqueFd parent = OpenNoLinks(parentPath, O_RDONLY | O_DIRECTORY);
    if (!parent) {
        if (errno == ENOENT) return 0;
        out << "Not deleted: " << path << " (" << parentPath << ": " << std::strerror(errno) << ")\n";
        return -1;
    }
    struct stat info {}, parentInfo {};
    if (::fstatat(parent.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(info.st_mode)) {
        out << "Not deleted: " << path << " is not a folder\n";
        return -1;
    }
    ::fstat(parent.Get(), &parentInfo);
    if (info.st_dev != parentInfo.st_dev) {
        out << "Not deleted: " << path << " is a mount point\n";
        return -1;
    }
    return RemoveTree(parent.Get(), name.c_str(), info.st_dev, path, out) ? 0 : -1;
}

int DeleteProductFolders(const std::string& installFolder, const std::string& editionName, std::ostream& out) {
    int result = 0;
    const std::string installRoot = platform::UnderRoot(SetupTools::kInstallRoot);
    if (!installFolder.empty()) {
        // Only what the edition search can find: an edition's folder below the install root.
        if (installFolder.rfind(installRoot + "/", 0) == 0 && DeleteFolder(installFolder, out) != 0) result = -1;
    }
    bool knownEdition = false;
    for (std::string_view name : SetupTools::kEditionNames) knownEdition = knownEdition || name == editionName;
    if (knownEdition) {
        if (DeleteFolder(platform::UnderRoot(SetupTools::kDataRoot) + "/" + editionName, out) != 0) result = -1;
    } else {
        out << "No edition known: the data folders under " << platform::UnderRoot(SetupTools::kDataRoot)
            << " are kept\n";
    }
    for (std::string_view folder : kSuiteFolders) {
        if (DeleteFolder(platform::UnderRoot(folder), out) != 0) result = -1;
    }
    for (std::string_view file : kDesktopFiles) {
        if (DeleteFile(platform::UnderRoot(file), out) != 0) result = -1;
    }
    // Parents left empty (an edition found deeper down leaves its own parents too).
    if (!installFolder.empty() && installFolder.rfind(installRoot + "/", 0) == 0) {
        for (std::string folder = installFolder.substr(0, installFolder.rfind('/'));
             folder.size() > installRoot.size(); folder = folder.substr(0, folder.rfind('/')))
            RemoveIfEmpty(folder);
    }
    RemoveIfEmpty(installRoot);
    RemoveIfEmpty(platform::UnderRoot(SetupTools::kDataRoot));
    return result;
}

}  // namespace Uninstaller
