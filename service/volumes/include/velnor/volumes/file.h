// The service's file-system queries by path (existence, attributes, delete, create a folder
// tree, describe one path) and its file search: a breadth-first walk over a folder, and
// optionally all folders below it, yielding one entry per file or folder. The scans walk
// their targets with the search, so the order is part of the contract: first the entries of
// the root in the order the system lists them, then, level by level, the entries of each
// folder in the order those folders were met.
//
// Paths are native paths as wide strings, handed to the system through platform::ToUtf8
// (names that are not UTF-8 survive the trip). Nothing here follows a symbolic link: a link
// is an entry with the reparse-point attribute (Velnor::IO::FileAttributes) and is never
// descended into; a folder already visited in a walk (same device and inode) is not listed
// again. The pattern of a search is a name pattern with "*" and "?" (ASCII case ignored),
// applied to folders and files alike; "*" matches everything.
//
// Threading: a search iterator is used by one thread at a time; different searches and the
// path queries may run on any threads. Failures: nothing throws except for memory
// exhaustion; a folder that cannot be listed is skipped, a missing path gives false, an
// empty record or no entries.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace Kestrin::IO {

inline constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFF;
inline constexpr uint32_t kFileAttributeDirectory = 0x10;

}  // namespace Kestrin::IO

namespace Velnor::Volumes {

// A description of one path or search entry, in the order of the platform's find record.
struct FileRecord {
    bool exists = false;
    std::u16string fullPath;
    std::u16string directoryName;
    std::u16string fileName;
    std::u16string extension;  // with its leading "."; empty when there is none
    uint32_t attributes = 0;
    uint64_t creationTime = 0;  // FILETIME units (100 ns since 1601, UTC)
    uint64_t lastAccessTime = 0;
    uint64_t lastWriteTime = 0;
    uint32_t sizeHigh = 0;
    uint32_t sizeLow = 0;

    uint64_t Size() const { return (uint64_t{sizeHigh} << 32) | sizeLow; }
    bool IsDirectory() const {
        return exists && (attributes & Kestrin::IO::kFileAttributeDirectory) != 0;
    }
};

}  // namespace Velnor::Volumes

namespace Kestrin::IO {

// One path, queried once (the path itself; a link is described, not its target). The name
// parts come from the text even when the path does not exist.
struct FileInfo : Velnor::Volumes::FileRecord {
    FileInfo() = default;
    explicit FileInfo(const std::u16string& path);
};

// One entry of a search: fullPath = Path::Combine(folder, name), directoryName = the folder
// as the search holds it, extension empty. A default entry (exists false) means none.
struct FileSystemEntry : Velnor::Volumes::FileRecord {};

namespace File {
// True and the attributes, or false and kInvalidFileAttributes. A link gives the
// reparse-point attribute, plus the folder bit when it points to a folder.
bool GetAttributes(const std::u16string& path, uint32_t& attributes);
// True when the path exists and is not a folder (a link to a folder counts as a folder).
bool Exists(const std::u16string& path);
// Removes a file or link (never a folder); true on success.
bool Delete(const std::u16string& path);
}  // namespace File

namespace Directory {
// True when the path is a folder (or a link to one).
bool Exists(const std::u16string& path);
// Creates the folder and every missing parent; true when it exists as a folder afterwards.
bool Create(const std::u16string& path);
}  // namespace Directory

class FindFilesEnumerator;  // one open folder listing; shared by copies of an iterator

// A search description; begin() starts the walk:
//   for (auto it = search.begin(); it != FileSearch::iterator(); it.MoveNext()) it.current
struct FileSearch {
    std::u16string root;
    std::u16string pattern = u"*";
    bool recursive = false;

    class iterator {
      public:
        iterator() = default;  // the end iterator
        ~iterator();
        iterator(const iterator&);
        iterator& operator=(const iterator&);

        // Advances to the next entry; true while the iterator stands on one.
        bool MoveNext();
        // True when the iterator stands on an open listing.
        bool IsValid() const;
        // Rebuilds current from the listing (an empty entry when there is none).
        void Current();

        const FileSystemEntry& operator*() const { return current; }
        const FileSystemEntry* operator->() const { return &current; }
        iterator& operator++() {
            MoveNext();
            return *this;
        }
        // Equal when both share one listing or neither has one.
        friend bool operator==(const iterator& a, const iterator& b) {
            return a.enumerator == b.enumerator;
        }

        FileSystemEntry current;

      private:
        friend struct FileSearch;
        enum State : int32_t { NotStarted = 0, OnEntry = 1, NextFolder = 2, Finished = 3 };
        void OpenDirectory(const std::u16string& folder);

        State state = NotStarted;
        bool recursive = false;
        std::deque<std::u16string> pendingFolders;
        std::u16string currentFolder;
        std::u16string pattern;
        std::shared_ptr<FindFilesEnumerator> enumerator;
        std::set<std::pair<uint64_t, uint64_t>> visited;  // (device, inode) of listed folders
    };

    iterator begin() const;
    iterator end() const { return {}; }
};

// True when name matches the search pattern ("*" any run, "?" one character, ASCII case
// ignored).
bool MatchesPattern(std::u16string_view name, std::u16string_view pattern);

}  // namespace Kestrin::IO

namespace Velnor::IO::File {
// Removes a file or link; true on success.
bool Delete(const std::u16string& path);
// The attributes of a path as Kestrin::IO::File::GetAttributes gives them, or 0xFFFFFFFF.
uint32_t GetAttributes(const std::u16string& path);
}  // namespace Velnor::IO::File
