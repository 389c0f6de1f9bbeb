#include "velnor/volumes/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "velnor/volumes/path.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "velnor/io/directory.h"

namespace Kestrin::IO {

namespace {

using Velnor::IO::FindData;

void Fill(Velnor::Volumes::FileRecord& record, const FindData& data) {
    record.exists = true;
    record.attributes = data.attributes;
    record.creationTime = data.creationTime;
    record.lastAccessTime = data.lastAccessTime;
    record.lastWriteTime = data.lastWriteTime;
    record.sizeHigh = static_cast<uint32_t>(data.length >> 32);
    record.sizeLow = static_cast<uint32_t>(data.length);
}

bool StatFollowing(const std::u16string& path, struct stat& st) {
    const std::string native = platform::ToUtf8(path);
    return !native.empty() && ::stat(native.c_str(), &st) == 0;
}

}  // namespace

FileInfo::FileInfo(const std::u16string& path) {
    fullPath = path;
    directoryName = Path::GetDirectoryName(path);
    fileName = Path::GetFileName(path);
    extension = Path::GetExtension(path);
    if (auto data = FindData::Of(path)) Fill(*this, *data);
}

// ---- path queries ----

bool File::GetAttributes(const std::u16string& path, uint32_t& attributes) {
    auto data = FindData::Of(path);
    if (!data) {
        attributes = kInvalidFileAttributes;
        return false;
    }
    attributes = data->attributes;
    // A link to a folder is a folder to whoever asks by path.
    struct stat st {};
    if ((attributes & Velnor::IO::FileAttributes::ReparsePoint) && StatFollowing(path, st) &&
        S_ISDIR(st.st_mode)) {
        attributes |= kFileAttributeDirectory;
    }
    return true;
}

bool File::Exists(const std::u16string& path) {
    uint32_t attributes;
    return GetAttributes(path, attributes) && !(attributes & kFileAttributeDirectory);
}

bool Directory::Exists(const std::u16string& path) {
    uint32_t attributes;
    return File::GetAttributes(path, attributes) && (attributes & kFileAttributeDirectory);
}

bool File::Delete(const std::u16string& path) {
    const std::string native = platform::ToUtf8(path);
    return !native.empty() && ::unlink(native.c_str()) == 0;
}

bool Directory::Create(const std::u16string& path) {
    const std::string native = platform::ToUtf8(path);
    if (native.empty()) return false;
    // Each prefix that ends before a "/" is a parent to make first.
    for (size_t slash = native.find('/', 1); slash != std::string::npos;
         slash = native.find('/', slash + 1)) {
        const std::string parent = native.substr(0, slash);
        if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    if (::mkdir(native.c_str(), 0777) != 0 && errno != EEXIST) return false;
    struct stat st {};
    return ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- pattern ----

namespace {
char16_t Fold(char16_t c) { return (c >= u'a' && c <= u'z') ? c - 32 : c; }
}  // namespace

bool MatchesPattern(std::u16string_view name, std::u16string_view pattern) {
    if (pattern == u"*" || pattern == u"*.*") return true;
    // Greedy match with one remembered star: linear in practice, never exponential.
    size_t n = 0, p = 0, starP = std::u16string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == u'*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == u'?' || Fold(pattern[p]) == Fold(name[n]))) {
            ++p;
            ++n;
        } else if (starP != std::u16string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    return p == pattern.size();
}

// ---- search ----

// One open folder listing and the find record of the entry it stands on.
class FindFilesEnumerator {
  public:
    // Opens the folder without following a link to it; nothing when it cannot be listed or
    // was listed before in this walk.
    static std::shared_ptr<FindFilesEnumerator> Open(
        const std::u16string& folder, std::u16string pattern,
        std::set<std::pair<uint64_t, uint64_t>>& visited) {
        const std::string native = platform::ToUtf8(folder);
        if (native.empty()) return nullptr;
        platform::UniqueFd fd(
            ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.Get(), &st) != 0) return nullptr;
        if (!visited.insert({st.st_dev, st.st_ino}).second) return nullptr;
        DIR* dir = ::fdopendir(fd.Get());
        if (dir == nullptr) return nullptr;
        fd.Release();
        return std::shared_ptr<FindFilesEnumerator>(
            new FindFilesEnumerator(dir, std::move(pattern)));
    }

    ~FindFilesEnumerator() {
        if (dir_) ::closedir(dir_);
    }

    // Moves to the next matching entry other than "." and ".."; false (and the listing
    // closed) when the folder is exhausted or cannot be read further.
    bool Next() {
        while (dir_) {
            errno = 0;
            const dirent* entry = ::readdir(dir_);
            if (entry == nullptr) break;
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::u16string wide = platform::FromUtf8(name);
            if (!MatchesPattern(wide, pattern_)) continue;
            // An entry removed between the listing and the query is skipped.
            if (auto data = FindData::At(::dirfd(dir_), wide)) {
                data->name = wide;
                record_ = std::move(*data);
                return true;
            }
        }
        Close();
        return false;
    }

    bool Valid() const { return dir_ != nullptr; }
    const FindData& Record() const { return record_; }

  private:
    FindFilesEnumerator(DIR* dir, std::u16string pattern)
        : dir_(dir), pattern_(std::move(pattern)) {}
    void Close() {
        if (dir_) ::closedir(dir_);
        dir_ = nullptr;
    }

    DIR* dir_;
    std::u16string pattern_;
    FindData record_;
};

FileSearch::iterator::~iterator() = default;
FileSearch::iterator::iterator(const iterator&) = default;
FileSearch::iterator& FileSearch::iterator::operator=(const iterator&) = default;

FileSearch::iterator FileSearch::begin() const {
    iterator it;
    it.recursive = recursive;
    it.pattern = pattern;
    it.OpenDirectory(root);
    it.state = it.IsValid() ? iterator::OnEntry : iterator::Finished;
    return it;
}

void FileSearch::iterator::OpenDirectory(const std::u16string& folder) {
    currentFolder = folder;
    enumerator = FindFilesEnumerator::Open(folder, pattern, visited);
    if (enumerator && !enumerator->Next()) enumerator.reset();
    Current();
}

bool FileSearch::iterator::IsValid() const { return enumerator && enumerator->Valid(); }

void FileSearch::iterator::Current() {
    current = FileSystemEntry();
    if (!IsValid()) return;
    const FindData& data = enumerator->Record();
    current.fileName = data.name;
    current.directoryName = currentFolder;
    current.fullPath = Path::Combine(currentFolder, data.name);
    Fill(current, data);
}

bool FileSearch::iterator::MoveNext() {
    if (!IsValid()) return false;
    if (state == OnEntry) {
        // Links carry no folder bit, so a folder queued here is a real one.
        if (enumerator->Record().attributes & kFileAttributeDirectory) {
            pendingFolders.push_back(Path::Combine(currentFolder, enumerator->Record().name));
        }
        if (enumerator->Next()) {
            Current();
        } else {
            enumerator.reset();
            Current();
            state = recursive ? NextFolder : Finished;
        }
    }
    while (state == NextFolder) {
        if (pendingFolders.empty()) {
            enumerator.reset();
            state = Finished;
            break;
        }
        const std::u16string folder = std::move(pendingFolders.front());
        pendingFolders.pop_front();
        OpenDirectory(folder);
        if (IsValid()) state = OnEntry;
    }
    if (state == Finished) visited.clear();
    return IsValid();
}

}  // namespace Kestrin::IO

namespace Velnor::IO::File {

bool Delete(const std::u16string& path) { return Kestrin::IO::File::Delete(path); }

uint32_t GetAttributes(const std::u16string& path) {
    uint32_t attributes;
    Kestrin::IO::File::GetAttributes(path, attributes);
    return attributes;
}

}  // namespace Velnor::IO::File
