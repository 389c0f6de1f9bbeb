// What a scan task's walk asks of the file system, and whose rights it asks with.
//
// A task whose owner is not root (an administrator's too, however it was started) sees
// only what its owner could read: every open, status and listing below is made with the
// owner's file-system ids and groups, switched on the calling thread for that call alone
// (never while a file is judged: the judge needs root's rights). Root's tasks and the
// service's own use the service's rights.
//
// Every open follows no link as the last component of its name (the kernel's names of
// unlinked program images excepted, which the caller asks for), never blocks and never
// makes a terminal the caller's.
//
// Threads: an object serves one walk on one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"
#include "platform/user_files.h"
#include "velnor/seams/scan_worker.h"

namespace Velnor::Scans {

// Whose rights a task's file-system calls are made with: none (the service's own) for
// root's and the service's own tasks; for any other owner, the owner's user, group and
// supplementary groups.
struct OwnerIdentity {
    bool privileged = true;
    platform::UserIdentity user;
};
OwnerIdentity IdentityOf(const Seams::ScanTask& task);

// The entries of one opened folder, "." and ".." left out.
class FolderEntries {
  public:
    virtual ~FolderEntries() = default;
    // The next entry: its name (valid until the next call, NUL-terminated) and its DT_* type
    // as the file system gave it (DT_UNKNOWN: ask TypeOf); false at the end or on an error.
    virtual bool Next(std::string_view& name, unsigned char& type) = 0;
    // The folder's descriptor, for the calls relative to it.
    virtual int Descriptor() const = 0;
};

class WalkFileSystem {
  public:
    virtual ~WalkFileSystem() = default;
    // `at`: the folder open as that descriptor, or AT_FDCWD for a path the task names.
    // A folder, opened for listing; invalid (errno set) when refused.
    virtual platform::UniqueFd OpenFolder(int at, const char* name) = 0;
    // A file, opened for reading; invalid (errno set) when refused. followLink: the name is
    // the kernel's own link to an unlinked program image.
    virtual platform::UniqueFd OpenFile(int at, const char* name, bool followLink) = 0;
    // DT_DIR, DT_REG or, for anything else, DT_LNK, by a status that follows no link;
    // nothing when it cannot be taken.
    virtual std::optional<unsigned char> TypeOf(int at, const char* name) = 0;
    // The mount an open folder lies on (its mount id): what bounds a volume's walk. Not its
    // device: a btrfs subvolume has a device number of its own and no mount, and its files
    // are the volume's. Nothing when it cannot be read.
    virtual std::optional<uint64_t> MountOf(int folder) = 0;
    // The folder's entries; it takes the descriptor.
    virtual std::unique_ptr<FolderEntries> List(platform::UniqueFd folder) = 0;
    // KB in use on the volume whose root this is; nothing when it cannot be read.
    virtual std::optional<int64_t> UsedKb(const std::string& root) = 0;
};

// The file system as the owner sees it.
std::unique_ptr<WalkFileSystem> OwnerFileSystem(const OwnerIdentity& owner);

}  // namespace Velnor::Scans
