#include "velnor/cloud/signature_swap.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

namespace Velnor::Cloud {
namespace {

struct Identity {
    uint64_t device = 0, inode = 0;
    bool operator==(const Identity&) const = default;
};

std::optional<Identity> FolderIdentity(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    return Identity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool SyncFolder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Renames made durable: a crash after this returns finds the rename done.
bool DurableRename(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
    SyncFolder(ParentOf(to));
    if (ParentOf(from) != ParentOf(to)) SyncFolder(ParentOf(from));
    return true;
}

bool Exchange(const std::string& a, const std::string& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return false;
    SyncFolder(ParentOf(a));
    if (ParentOf(a) != ParentOf(b)) SyncFolder(ParentOf(b));
    return true;
}

bool WriteJournal(const std::string& path, const Identity& staged) {
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                          0600);
    if (fd < 0) return false;
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%" PRIu64 " %" PRIu64 "\n", staged.device,
                                staged.inode);
    const bool written = ::write(fd, text, static_cast<size_t>(n)) == n && ::fsync(fd) == 0;
    ::close(fd);
    return written && DurableRename(temporary, path);
}

std::optional<Identity> ReadJournal(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return std::nullopt;
    Identity identity;
    const bool read =
        std::fscanf(file, "%" SCNu64 " %" SCNu64, &identity.device, &identity.inode) == 2;
    std::fclose(file);
    if (!read) return std::nullopt;
    return identity;
}

// Whether the swap goes on to step, after the test hook saw it.
bool Reach(const SwapOptions& options, int step) {
    if (options.beforeStep) options.beforeStep(step);
    return step <= options.lastStep;
}

bool CopyFile(const std::string& from, const std::string& to) {
    std::error_code error;
    return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing,
                                      error);
}

}  // namespace

bool RemoveTree(const std::string& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    return !Exists(path);
}

bool StageEmptySet(const UpdateFolders& folders) {
    if (!RemoveTree(folders.Staged())) return false;
    ::mkdir(folders.updates.c_str(), 0700);
    return ::mkdir(folders.Staged().c_str(), 0700) == 0;
}

bool StageCurrentSet(const UpdateFolders& folders) {
    if (!StageEmptySet(folders)) return false;
    DIR* dir = ::opendir(folders.signatures.c_str());
    if (dir == nullptr) return false;
    bool staged = true;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string from = folders.signatures + "/" + std::string(name);
        const std::string to = folders.Staged() + "/" + std::string(name);
        struct stat info {};
        if (::lstat(from.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        // A link shares the file, which nothing ever writes in place: changes arrive by
        // rename, which replaces only the staging folder's entry.
        if (::link(from.c_str(), to.c_str()) != 0 && !CopyFile(from, to)) {
            staged = false;
            break;
        }
    }
    ::closedir(dir);
    return staged;
}

bool StageFile(const UpdateFolders& folders, const std::string& file, const std::string& name) {
    return ::rename(file.c_str(), (folders.Staged() + "/" + name).c_str()) == 0;
}

bool SwapSignatureFolders(const UpdateFolders& folders, const std::function<bool()>& reloadEngine,
                          const SwapOptions& options) {
    const std::optional<Identity> staged = FolderIdentity(folders.Staged());
    if (!staged || !FolderIdentity(folders.signatures) || !RemoveTree(folders.Previous()))
        return false;
    SyncFolder(folders.Staged());

    // 1. The journal names the new set before anything moves.
    if (!Reach(options, 1)) return false;
    if (!WriteJournal(folders.Journal(), *staged)) return false;

    // 2. and 3. The new set in, the old one to "Previous".
    if (!Reach(options, 2)) return false;
    bool exchanged = false;
    if (!options.withoutExchange) {
        exchanged = Exchange(folders.Staged(), folders.signatures);
        if (!exchanged && errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
            ::unlink(folders.Journal().c_str());
            return false;
        }
    }
    if (exchanged) {
        if (!Reach(options, 3)) return false;
        if (!DurableRename(folders.Staged(), folders.Previous())) return false;
    } else {
        if (!DurableRename(folders.signatures, folders.Previous())) {
            ::unlink(folders.Journal().c_str());
            return false;
        }
        if (!Reach(options, 3)) return false;
        if (!DurableRename(folders.Staged(), folders.signatures)) {
            DurableRename(folders.Previous(), folders.signatures);
            ::unlink(folders.Journal().c_str());
            return false;
        }
    }

    // 4. The new engine on the new set; the old set stays until it is current.
    if (!Reach(options, 4)) return false;
    if (!reloadEngine()) {
        if (!Exchange(folders.Previous(), folders.signatures)) {
            DurableRename(folders.signatures, folders.Staged());
            DurableRename(folders.Previous(), folders.signatures);
        }
        RemoveTree(folders.Previous());
        RemoveTree(folders.Staged());
        ::unlink(folders.Journal().c_str());
        return false;
    }

    // 5. and 6. The old set and the journal go.
    if (!Reach(options, 5)) return false;
    RemoveTree(folders.Previous());
    if (!Reach(options, 6)) return false;
    ::unlink(folders.Journal().c_str());
    SyncFolder(folders.updates);
    return true;
}

bool RecoverSignatureSwap(const UpdateFolders& folders) {
    const std::optional<Identity> journal = ReadJournal(folders.Journal());
    if (journal) {
        const std::optional<Identity> current = FolderIdentity(folders.signatures);
        if (!current) {
            // Cut between the two renames: whichever whole set is left moves in, the new
            // one first.
            if (FolderIdentity(folders.Staged()) == journal)
                DurableRename(folders.Staged(), folders.signatures);
            else if (FolderIdentity(folders.Previous()))
                DurableRename(folders.Previous(), folders.signatures);
        }
        // With the journal's set in place the others are the old set; with the old set in
        // place the staged one was never taken. Either way they go.
    }
    RemoveTree(folders.Staged());
    RemoveTree(folders.Previous());
    ::unlink(folders.Journal().c_str());
    ::unlink((folders.Journal() + ".tmp").c_str());
    return FolderIdentity(folders.signatures).has_value();
}

}  // namespace Velnor::Cloud
