// Files and folders named by path, reached without following a symbolic link anywhere on
// the way, so that a link swapped into the path cannot redirect what the service does as
// root: opening a file, opening (and making) the folder a file is restored into, and
// deleting a detected file by unlinkat under its parent folder.
#pragma once

#include <optional>
#include <string>

#include "platform/unique_fd.h"
#include "platform/user_files.h"
#include "velnor/threats/quarantine_store.h"

namespace Velnor::Threats {

enum class Removal {
    Done,   // deleted
    Gone,   // nothing to delete: no such file, or another file stands there now
    Retry,  // failed for now
    Final,  // will never work: read-only file system, a link in the path, changed content
};

// Opens path with flags, following no symbolic link anywhere on it (openat2 with
// RESOLVE_NO_SYMLINKS); errno tells why when it fails.
platform::UniqueFd OpenWithoutLinks(const std::string& path, int flags);

// The same as user: every folder on the way searched with the user's rights.
platform::UniqueFd OpenWithoutLinks(const std::string& path, int flags,
                                    const std::optional<platform::UserIdentity>& user);

// Opens the folder at path (absolute) for reading, one component after the other, none of
// them a symbolic link; with create, a missing component is made (mode 0777 less the
// umask) by whoever the calling thread acts as. Invalid, errno telling why (ELOOP for a
// link), when a component is no folder, a link, or cannot be opened or made.
platform::UniqueFd OpenFolderWithoutLinks(const std::string& path, bool create);

// Whether the user could remove the file at path itself: search on the way, write and
// search on its folder, and, in a folder with the sticky bit, the file or the folder its
// own. True for root.
bool MayRemove(const std::string& path, const platform::UserIdentity& user);

// Deletes the file at path (absolute). With identity, only while the file there is that
// file: the same file (platform::SameFile: device and inode, or through an overlay the layer
// file's inode number and status), or a file copied up on an overlay reporting its status
// (platform::ReportsLayerStatus), and holding its content: the same MD5, made by `engine`'s
// hash object, or, for a file packed without one, the very inode with its size and
// modification time. An immutable or append-only file loses those flags on EPERM and is
// tried once more at once. why says what failed.
Removal RemoveFile(Velnor::Engine::EngineLibrary& engine, const std::string& path,
                   const std::optional<PackedIdentity>& identity, std::string& why);
// RemoveFile with the user's file-system ids and groups, when there is a user.
Removal RemoveFileAs(Velnor::Engine::EngineLibrary& engine,
                     const std::optional<platform::UserIdentity>& user, const std::string& path,
                     const std::optional<PackedIdentity>& identity, std::string& why);

}  // namespace Velnor::Threats
