// Deleting a detected file: unlinkat under its parent folder opened without following any
// symbolic link on the way, so that a link swapped into the path cannot redirect it.
#pragma once

#include <optional>
#include <string>

#include "platform/unique_fd.h"
#include "velnor/protection/quarantine_store.h"

namespace Velnor::Protection {

enum class Removal {
    Done,   // deleted
    Gone,   // nothing to delete: no such file, or another file stands there now
    Retry,  // failed for now
    Final,  // will never work: read-only file system, a link in the path, changed content
};

// Opens path with flags, following no symbolic link anywhere on it (openat2 with
// RESOLVE_NO_SYMLINKS); errno tells why when it fails.
platform::UniqueFd OpenWithoutLinks(const std::string& path, int flags);

// Deletes the file at path (absolute). With identity, only while the file there is that
// file (device, inode, and MD5 or size and modification time). An immutable or append-only
// file loses those flags on EPERM and is tried once more at once. why says what failed.
Removal RemoveFile(const std::string& path, const std::optional<PackedIdentity>& identity,
                   std::string& why);

}  // namespace Velnor::Protection
