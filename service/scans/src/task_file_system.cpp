#include "task_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "platform/folder_listing.h"

namespace Velnor::Scans {

namespace {

constexpr int kFileOpen = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int kFolderOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Switches the calling thread's file-system ids and groups to the owner's for its life
// (nothing for a privileged owner).
class AsOwner {
  public:
    explicit AsOwner(const OwnerIdentity& identity) {
        if (!identity.privileged) ids_.emplace(identity.user);
    }
    // False when the switch failed: then nothing may be done for the owner.
    bool Ok() const { return !ids_ || ids_->Ok(); }

  private:
    std::optional<platform::UserIds> ids_;
};

class Listing final : public FolderEntries {
  public:
    explicit Listing(platform::UniqueFd folder) : listing_(std::move(folder)) {}
    bool Next(std::string_view& name, unsigned char& type) override {
        platform::FolderListing::Entry entry;
        if (!listing_.Next(entry)) return false;
        name = entry.name;
        type = entry.type;
        return true;
    }
    int Descriptor() const override { return listing_.Descriptor(); }

  private:
    platform::FolderListing listing_;
};

class OwnersFiles final : public WalkFileSystem {
  public:
    explicit OwnersFiles(const OwnerIdentity& owner) : owner_(owner) {}

    platform::UniqueFd OpenFolder(int at, const char* name) override { return OpenAsOwner(at, name, kFolderOpen); }
    platform::UniqueFd OpenFile(int at, const char* name, bool followLink) override {
        return OpenAsOwner(at, name, followLink ? (kFileOpen & ~O_NOFOLLOW) : kFileOpen);
    }
    std::optional<unsigned char> TypeOf(int at, const char* name) override {
        AsOwner as(owner_);
        struct stat info {};
        if (!as.Ok() || ::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        return S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
    }
    std::optional<uint64_t> MountOf(int folder) override {
        struct statx info {};
        if (::statx(folder, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &info) != 0 ||
            (info.stx_mask & STATX_MNT_ID) == 0)
            return std::nullopt;
        return info.stx_mnt_id;
    }
    std::unique_ptr<FolderEntries> List(platform::UniqueFd folder) override {
        return std::make_unique<Listing>(std::move(folder));
    }
    std::optional<int64_t> UsedKb(const std::string& root) override {
        struct statvfs space {};
        if (::statvfs(root.c_str(), &space) != 0) return std::nullopt;
        return static_cast<int64_t>((space.f_blocks - space.f_bfree) * space.f_frsize / 1024);
    }

  private:
    // The open's errno outlives the switch back, whose calls may set their own.
    platform::UniqueFd OpenAsOwner(int at, const char* name, int flags) {
        int fd = -1;
        int error = EACCES;
        {
            AsOwner as(owner_);
            if (as.Ok()) {
                fd = ::openat(at, name, flags);
                error = errno;
            }
        }
        platform::UniqueFd opened(fd);
        errno = error;
        return opened;
    }

    const OwnerIdentity owner_;
};

}  // namespace

OwnerIdentity IdentityOf(const Seams::ScanTask& task) {
    OwnerIdentity identity;
    if (task.Owner == 0) return identity;
    identity.privileged = false;
    identity.user = task.OwnerGid == static_cast<gid_t>(-1) ? platform::IdentityOfUid(task.Owner)
                                                            : platform::IdentityOfUser(task.Owner, task.OwnerGid);
    return identity;
}

std::unique_ptr<WalkFileSystem> OwnerFileSystem(const OwnerIdentity& owner) {
    return std::make_unique<OwnersFiles>(owner);
}

}  // namespace Velnor::Scans
