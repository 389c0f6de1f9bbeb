#include "velnor/io/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/text.h"
#include "platform/unique_fd.h"
#include "velnor/io/path.h"
#include "velnor/text.h"

namespace Velnor::IO {

namespace {

constexpr uint64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kUnixEpochInFileTimeSeconds = 11'644'473'600;

// FILETIME of a POSIX time. Times before 1601 become 0; times too large for 64 bits
// saturate, so DateTime's range check reports them.
uint64_t ToFileTime(const statx_timestamp& t) {
    if (t.tv_sec < -kUnixEpochInFileTimeSeconds) return 0;
    const uint64_t seconds = static_cast<uint64_t>(t.tv_sec + kUnixEpochInFileTimeSeconds);
    if (seconds > (UINT64_MAX - kTicksPerSecond) / kTicksPerSecond) return UINT64_MAX;
    return seconds * kTicksPerSecond + t.tv_nsec / 100;
}

uint32_t AttributesOf(const struct statx& st, std::u16string_view name) {
    uint32_t attributes = 0;
    const mode_t mode = st.stx_mode;
    if (S_ISDIR(mode)) {
        attributes |= FileAttributes::Directory;
    } else if (S_ISLNK(mode)) {
        attributes |= FileAttributes::ReparsePoint;
    } else if (!S_ISREG(mode)) {
        attributes |= FileAttributes::Device;
    }
    if ((mode & 0222) == 0 && !S_ISLNK(mode)) attributes |= FileAttributes::ReadOnly;
    if (!name.empty() && name[0] == u'.') attributes |= FileAttributes::Hidden;
    if (attributes == 0) attributes = FileAttributes::Normal;
    return attributes;
}

std::string NativePath(std::u16string_view path) {
    std::u16string copy(path);
    Text::TrimTrailingNuls(copy);
    return platform::ToUtf8(copy);
}

bool StatFollowing(std::u16string_view path, struct stat& st) {
    const std::string native = NativePath(path);
    return !native.empty() && ::stat(native.c_str(), &st) == 0;
}

// Removes the entries of the open folder dirFd; links and files are unlinked, folders
// emptied through descriptors opened without following links, so a link swapped in during
// the walk cannot lead it outside the tree.
bool RemoveContents(int dirFd, int depth) {
    if (depth > 4096) return false;
    platform::UniqueFd listFd(::dup(dirFd));
    if (!listFd) return false;
    DIR* dir = ::fdopendir(listFd.Get());
    if (dir == nullptr) return false;
    listFd.Release();
    bool ok = true;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (::unlinkat(dirFd, entry->d_name, 0) == 0) continue;
        if (errno != EISDIR && errno != EPERM) {
            ok = false;
            continue;
        }
        platform::UniqueFd child(
            ::openat(dirFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child || !RemoveContents(child.Get(), depth + 1) ||
            ::unlinkat(dirFd, entry->d_name, AT_REMOVEDIR) != 0) {
            ok = false;
        }
    }
    ::closedir(dir);
    return ok;
}

}  // namespace

std::optional<FindData> FindData::At(int dirFd, std::u16string_view name) {
    const std::string native = NativePath(name);
    struct statx st {};
    if (native.empty() || ::statx(dirFd, native.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                                  STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
        return std::nullopt;
    }
    FindData data;
    data.name = Text::FromUtf8(native);
    // The record names the last component, as a find record does.
    if (const size_t slash = data.name.rfind(u'/'); slash != std::u16string::npos) {
        data.name.erase(0, slash + 1);
    }
    data.attributes = AttributesOf(st, data.name);
    data.creationTime = ToFileTime((st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime);
    data.lastAccessTime = ToFileTime(st.stx_atime);
    data.lastWriteTime = ToFileTime(st.stx_mtime);
    data.length = S_ISDIR(st.stx_mode) ? 0 : st.stx_size;
    return data;
}

std::optional<FindData> FindData::Of(std::u16string_view path) { return At(AT_FDCWD, path); }

void FileSystemInfo::Assign(FileSystemInfo& record, const FindData& data) {
    // Times first: they are the only step that can throw, and the record stays unchanged.
    DateTime creation = DateTime::FromFileTimeUtc(data.creationTime);
    DateTime access = DateTime::FromFileTimeUtc(data.lastAccessTime);
    DateTime write = DateTime::FromFileTimeUtc(data.lastWriteTime);
    record.exists = true;
    record.name = data.name;
    Text::TrimTrailingNuls(record.name);
    record.fullPath = Path::Combine(record.directoryName, record.name);
    record.attributes = data.attributes;
    record.creationTime = creation;
    record.lastAccessTime = access;
    record.lastWriteTime = write;
    record.length = data.length;
    record.extension = (data.attributes & FileAttributes::Directory)
                           ? std::u16string()
                           : Path::GetExtension(record.name);
}

FileSystemInfo::FileSystemInfo(std::u16string_view path)
    : fullPath(path), directoryName(Path::GetDirectoryName(path)) {
    if (auto data = FindData::Of(path)) Assign(*this, *data);
}

bool File::Exists(std::u16string_view path) {
    struct stat st {};
    return StatFollowing(path, st) && !S_ISDIR(st.st_mode);
}

bool Directory::Exists(std::u16string_view path) {
    struct stat st {};
    return StatFollowing(path, st) && S_ISDIR(st.st_mode);
}

bool Directory::Delete(std::u16string_view path) {
    const std::string native = NativePath(path);
    if (native.empty()) return false;
    if (::unlink(native.c_str()) == 0) return true;
    if (errno != EISDIR && errno != EPERM) return false;
    platform::UniqueFd dir(::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return false;
    return RemoveContents(dir.Get(), 0) && ::rmdir(native.c_str()) == 0;
}

namespace detail {

// One open folder of a walk; closed when exhausted or when the last iterator copy goes.
class FolderListing {
  public:
    static std::shared_ptr<FolderListing> Open(const std::u16string& folder, bool followLink,
                                               std::pair<uint64_t, uint64_t>& identity) {
        const std::string native = NativePath(folder);
        if (native.empty()) return nullptr;
        int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
        platform::UniqueFd fd(::open(native.c_str(), flags));
        struct stat st {};
        if (!fd || ::fstat(fd.Get(), &st) != 0) return nullptr;
        identity = {st.st_dev, st.st_ino};
        DIR* dir = ::fdopendir(fd.Get());
        if (dir == nullptr) return nullptr;
        fd.Release();
        return std::shared_ptr<FolderListing>(new FolderListing(dir));
    }

    ~FolderListing() { ::closedir(dir_); }

    // The next entry other than "." and "..", or nothing when the folder is exhausted
    // (a read error counts as the end). Entries that vanish before they are read are skipped.
    std::optional<FindData> Next() {
        while (dirent* entry = ::readdir(dir_)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (auto data = FindData::At(::dirfd(dir_), Text::FromUtf8(name))) return data;
        }
        return std::nullopt;
    }

  private:
    explicit FolderListing(DIR* dir) : dir_(dir) {}
    DIR* dir_;
};

}  // namespace detail

DirectoryIterator::DirectoryIterator(std::u16string_view folder, bool recursive)
    : recursive_(recursive) {
    if (folder.empty()) return;
    pending_.emplace_back(folder);
    state_ = State::NextFolder;
    MoveNext();
}

bool DirectoryIterator::OpenFolder(const std::u16string& folder) {
    currentFolder_ = folder;
    std::pair<uint64_t, uint64_t> identity;
    // The folder the caller named may be a link; folders found during the walk never are.
    listing_ = detail::FolderListing::Open(folder, visited_.empty(), identity);
    if (listing_ && !visited_.insert(identity).second) listing_.reset();
    Fill();
    return listing_ != nullptr;
}

void DirectoryIterator::Fill() {
    std::optional<FindData> data;
    if (listing_) data = listing_->Next();
    if (!data) {
        listing_.reset();
        current_ = FileSystemInfo();
        return;
    }
    FileSystemInfo item;
    item.directoryName = currentFolder_;
    FileSystemInfo::Assign(item, *data);
    current_ = std::move(item);
}

void DirectoryIterator::MoveNext() {
    if (state_ == State::Enumerating) {
        if (current_.IsDirectory()) pending_.push_back(current_.fullPath);
        Fill();
        if (listing_) return;
        if (!recursive_) {
            state_ = State::Finished;
            return;
        }
        state_ = State::NextFolder;
    }
    if (state_ == State::NextFolder) {
        while (!pending_.empty()) {
            std::u16string folder = std::move(pending_.front());
            pending_.pop_front();
            if (OpenFolder(folder)) {
                state_ = State::Enumerating;
                return;
            }
        }
        state_ = State::Finished;
    }
}

Directory::Range Directory::Enumerate(std::u16string_view folder, bool recursive) {
    return Range{DirectoryIterator(folder, recursive)};
}

}  // namespace Velnor::IO
