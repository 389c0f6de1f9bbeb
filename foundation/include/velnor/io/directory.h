// Files and folders on disk: existence tests, recursive delete, the record
// of one directory entry (FileSystemInfo) and a folder walk (Directory::Enumerate).
//
// Paths are native POSIX paths as wide strings (converted with platform::ToUtf8, so names
// that are not UTF-8 survive). Nothing here follows a symbolic link below the path it is
// given: a link is reported as an entry with the reparse-point attribute and is never
// descended into or deleted through; a walk also skips folders it has already visited
// (same device and inode), so bind-mount loops end. Nothing raises on system failures:
// missing or unreadable paths give false, empty records or no entries. One object is used
// by one thread at a time; distinct objects are independent.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "velnor/date_time.h"

namespace Velnor::IO {

// The platform's file attribute bits (Windows values) that entries report.
namespace FileAttributes {
inline constexpr uint32_t ReadOnly = 0x1;  // nobody may write it
inline constexpr uint32_t Hidden = 0x2;    // name starts with "."
inline constexpr uint32_t Directory = 0x10;
inline constexpr uint32_t Device = 0x40;         // device node, FIFO or socket
inline constexpr uint32_t Normal = 0x80;         // a regular file with none of the others
inline constexpr uint32_t ReparsePoint = 0x400;  // a symbolic link (never followed)
}  // namespace FileAttributes

// The find record of one entry, as the platform reports it (the link itself for a link).
struct FindData {
    std::u16string name;
    uint32_t attributes = 0;
    uint64_t creationTime = 0;  // FILETIME units (100 ns since 1601), 0 when unknown
    uint64_t lastAccessTime = 0;
    uint64_t lastWriteTime = 0;
    uint64_t length = 0;

    // The record of the entry named `name` in the open folder dirFd (AT_FDCWD for the
    // current folder), or nothing when it cannot be read.
    static std::optional<FindData> At(int dirFd, std::u16string_view name);
    // The record of path itself (not of a link's target), or nothing.
    static std::optional<FindData> Of(std::u16string_view path);
};

// One directory entry.
struct FileSystemInfo {
    bool exists = false;
    std::u16string fullPath;       // Path::Combine(directoryName, name)
    std::u16string directoryName;  // the folder being enumerated, as given
    std::u16string name;
    std::u16string extension;  // Path::GetExtension(name); empty for folders
    uint32_t attributes = 0;
    DateTime creationTime;
    DateTime lastAccessTime;
    DateTime lastWriteTime;
    uint64_t length = 0;

    FileSystemInfo() = default;
    // The record of one path: directoryName = Path::GetDirectoryName(path), fullPath = the
    // path as given; filled from the entry when it exists, else exists false with zero
    // numbers. Throws std::out_of_range for a time beyond DateTime's range.
    explicit FileSystemInfo(std::u16string_view path);

    // Fills the record from a find record, keeping directoryName. Throws std::out_of_range
    // "'fileTime' argument is out-of-range." for a time beyond DateTime's range.
    static void Assign(FileSystemInfo& record, const FindData& data);

    bool IsDirectory() const noexcept { return (attributes & FileAttributes::Directory) != 0; }
};

namespace File {
// True when path names something that is not a folder (a link counts as its target).
bool Exists(std::u16string_view path);
}  // namespace File

namespace Directory {

// True when path names a folder (a link counts as its target).
bool Exists(std::u16string_view path);

// Deletes the folder with everything in it (a file or link given directly is unlinked);
// links inside are removed, never followed. True when everything was removed.
bool Delete(std::u16string_view path);

}  // namespace Directory

namespace detail {
class FolderListing;
}

// An input iterator over the entries of a folder and, when recursive, of its sub-folders,
// breadth first in the order their entries were passed. "." and ".." are skipped; every
// other entry is given (hidden ones, links and devices too). Copies share the open folder.
class DirectoryIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = FileSystemInfo;
    using difference_type = std::ptrdiff_t;
    using pointer = const FileSystemInfo*;
    using reference = const FileSystemInfo&;

    DirectoryIterator() = default;  // the end iterator
    DirectoryIterator(std::u16string_view folder, bool recursive);
    virtual ~DirectoryIterator() = default;

    const FileSystemInfo& operator*() const noexcept { return current_; }
    const FileSystemInfo* operator->() const noexcept { return &current_; }
    DirectoryIterator& operator++() {
        MoveNext();
        return *this;
    }

    // Equal when neither stands on an open folder, or both share the same one.
    friend bool operator==(const DirectoryIterator& a, const DirectoryIterator& b) noexcept {
        return a.listing_ == b.listing_;
    }

  private:
    enum class State { NotStarted, Enumerating, NextFolder, Finished };

    void MoveNext();
    bool OpenFolder(const std::u16string& folder);
    void Fill();

    State state_ = State::Finished;
    bool recursive_ = false;
    std::deque<std::u16string> pending_;
    std::u16string currentFolder_;
    std::shared_ptr<detail::FolderListing> listing_;
    std::set<std::pair<uint64_t, uint64_t>> visited_;  // (device, inode) of opened folders
    FileSystemInfo current_;
};

namespace Directory {

struct Range {
    DirectoryIterator first;
    DirectoryIterator begin() const { return first; }
    DirectoryIterator end() const { return {}; }
};

// The entries of folder (and, when recursive, of everything below it); an empty path
// gives an empty range. A folder that cannot be opened gives no entries.
Range Enumerate(std::u16string_view folder, bool recursive);

}  // namespace Directory
}  // namespace Velnor::IO
