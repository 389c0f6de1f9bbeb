#include "file_removal.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_identity.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "velnor/engine/hash_algorithm.h"

namespace Velnor::Threats {

namespace {

using platform::UniqueFd;

// Clears the immutable and append-only flags; true when there were some and they went.
bool ClearLockFlags(int folder, const std::string& name) {
    UniqueFd file(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    int flags = 0;
    if (!file || ioctl(file.Get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    if ((flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) == 0) return false;
    flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
    return ioctl(file.Get(), FS_IOC_SETFLAGS, &flags) == 0;
}

}  // namespace

namespace {

UniqueFd OpenAtWithoutLinks(int folder, const std::string& path, int flags) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS;
    return UniqueFd(static_cast<int>(syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how)));
}

}  // namespace

UniqueFd OpenWithoutLinks(const std::string& path, int flags) {
    return OpenAtWithoutLinks(AT_FDCWD, path, flags);
}

UniqueFd OpenFolderWithoutLinks(const std::string& path, bool create) {
    if (path.empty() || path.front() != '/') {
        errno = EINVAL;
        return {};
    }
    UniqueFd at(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (size_t begin = 1; at && begin < path.size();) {
        size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(begin, end - begin);
        begin = end + 1;
        if (name.empty() || name == ".") continue;
        UniqueFd next = OpenAtWithoutLinks(at.Get(), name, O_PATH | O_DIRECTORY);
        if (!next && errno == ENOENT && create && name != "..") {
            if (mkdirat(at.Get(), name.c_str(), 0777) != 0 && errno != EEXIST) return {};
            next = OpenAtWithoutLinks(at.Get(), name, O_PATH | O_DIRECTORY);
        }
        if (!next) return {};
        at = std::move(next);
    }
    if (!at) return {};
    return UniqueFd(openat(at.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd OpenWithoutLinks(const std::string& path, int flags,
                          const std::optional<platform::UserIdentity>& user) {
    if (!user) return OpenWithoutLinks(path, flags);
    UniqueFd fd;
    int error = EACCES;
    platform::RunAsUser(*user, [&] {
        fd = OpenWithoutLinks(path, flags);
        error = errno;
    });
    if (!fd) errno = error;
    return fd;
}

bool MayRemove(const std::string& path, const platform::UserIdentity& user) {
    const size_t slash = path.find_last_of('/');
    if (path.empty() || path.front() != '/' || slash + 1 >= path.size()) return false;
    const std::string name = path.substr(slash + 1);
    bool may = false;
    platform::RunAsUser(user, [&] {
        UniqueFd folder = OpenWithoutLinks(slash == 0 ? "/" : path.substr(0, slash),
                                           O_PATH | O_DIRECTORY);
        struct stat dir {};
        struct stat file {};
        if (!folder || fstat(folder.Get(), &dir) != 0 ||
            fstatat(folder.Get(), name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) {
            return;
        }
        // AT_EACCESS: judged by the file-system ids this thread took, not the real ones.
        if (faccessat(folder.Get(), ".", W_OK | X_OK, AT_EACCESS) != 0) return;
        may = (dir.st_mode & S_ISVTX) == 0 || user.uid == 0 || file.st_uid == user.uid ||
              dir.st_uid == user.uid;
    });
    return may;
}

Removal RemoveFileAs(Velnor::Engine::EngineLibrary& engine,
                     const std::optional<platform::UserIdentity>& user, const std::string& path,
                     const std::optional<PackedIdentity>& identity, std::string& why) {
    if (!user) return RemoveFile(engine, path, identity, why);
    Removal result = Removal::Final;
    int error = 0;
    if (!platform::RunAsUser(*user, [&] {
            result = RemoveFile(engine, path, identity, why);
            error = errno;
        })) {
        why = "the user's file rights cannot be taken";
        return Removal::Retry;
    }
    // What the user may not remove now it will not remove later.
    if (result == Removal::Retry && (error == EACCES || error == EPERM)) return Removal::Final;
    return result;
}

Removal RemoveFile(Velnor::Engine::EngineLibrary& engine, const std::string& path,
                   const std::optional<PackedIdentity>& identity, std::string& why) {
    size_t slash = path.find_last_of('/');
    if (path.empty() || path.front() != '/' || slash + 1 >= path.size()) {
        why = "not an absolute file path";
        return Removal::Final;
    }
    const std::string name = path.substr(slash + 1);
    UniqueFd folder = OpenWithoutLinks(slash == 0 ? "/" : path.substr(0, slash), O_RDONLY | O_DIRECTORY);
    if (!folder) {
        if (errno == ENOENT || errno == ENOTDIR) return Removal::Gone;
        why = std::string("the folder cannot be opened: ") + std::strerror(errno);
        return errno == ELOOP ? Removal::Final : Removal::Retry;
    }
    // What the name reaches now, by a descriptor of it (a link itself, never its target).
    UniqueFd named(openat(folder.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!named) {
        if (errno == ENOENT) return Removal::Gone;
        why = std::strerror(errno);
        return Removal::Retry;
    }
    const std::optional<platform::FileIdentity> found = platform::IdentityOf(named.Get());
    if (!found) {
        why = std::strerror(errno);
        return Removal::Retry;
    }
    if (identity) {
        // The packed file's descriptor may have been the layer's file beneath an overlay,
        // and the name the overlay's: platform::SameFile tells them as one. A file copied up
        // from a lower layer only reports the packed file's status, a sign another file
        // can give: that one is taken only with its content compared below.
        const platform::FileIdentity packed = identity->File();
        if (!platform::SameFile(packed, *found) && !platform::ReportsLayerStatus(packed, *found)) {
            why = "another file stands at the path now";
            return Removal::Gone;
        }
        bool same = false;
        if (identity->md5.empty()) {
            // Without a digest only the very inode stands for the file packed; where the name
            // reaches it through an overlay nothing would tell another file from it.
            if (packed.device != found->device || packed.inode != found->inode) {
                why = "it was packed without an MD5, and through an overlay nothing else tells it from another file";
                return Removal::Final;
            }
            same = int64_t(found->size) == identity->size && found->modifiedNs == identity->modifiedNs;
        } else {
            UniqueFd file(openat(folder.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            // The file read is the one checked above, not one put there since.
            const std::optional<platform::FileIdentity> read = platform::IdentityOf(file.Get());
            if (file && (!read || read->device != found->device || read->inode != found->inode)) {
                why = "another file stands at the path now";
                return Removal::Gone;
            }
            auto md5 = file ? Velnor::Service::ComputeMd5OfHandle(engine, std::move(file)) : std::nullopt;
            if (!md5) {
                why = "the file cannot be read to check it";
                return Removal::Retry;
            }
            same = *md5 == identity->md5;
        }
        if (!same) {
            why = "the file changed since it was packed";
            return Removal::Final;
        }
    }
    if (unlinkat(folder.Get(), name.c_str(), 0) == 0) return Removal::Done;
    if (errno == EPERM && ClearLockFlags(folder.Get(), name) &&
        unlinkat(folder.Get(), name.c_str(), 0) == 0) {
        return Removal::Done;
    }
    if (errno == ENOENT) return Removal::Gone;
    why = std::strerror(errno);
    return errno == EROFS ? Removal::Final : Removal::Retry;
}

}  // namespace Velnor::Threats
