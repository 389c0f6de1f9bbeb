#include "platform/sevenzip/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <optional>
#include <set>
#include <utility>

#include "callbacks.h"
#include "library.h"
#include "platform/com/com_ptr.h"
#include "platform/text.h"
#include "streams.h"

namespace SevenZipArchive {

namespace {

using platform::UniqueFd;
using platform::com::ComPtr;
using namespace SevenZip;

// Every regular file below folder, folders breadth first; links are not followed and a
// folder reached twice is walked once.
std::vector<UpdateItem> FilesBelow(const std::u16string& folder) {
    std::vector<UpdateItem> items;
    std::deque<std::u16string> pending{folder};
    std::set<std::pair<dev_t, ino_t>> seen;
    while (!pending.empty()) {
        std::u16string current = std::move(pending.front());
        pending.pop_front();
        DIR* dir = opendir(platform::ToUtf8(current).c_str());
        if (dir == nullptr) continue;
        struct stat st {};
        if (fstat(dirfd(dir), &st) != 0 || !seen.emplace(st.st_dev, st.st_ino).second) {
            closedir(dir);
            continue;
        }
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            std::u16string path = CombinePath(current, platform::FromUtf8(name));
            if (S_ISDIR(st.st_mode)) {
                pending.push_back(std::move(path));
            } else if (S_ISREG(st.st_mode)) {
                items.push_back(MakeUpdateItem(std::move(path)));
            }
        }
        closedir(dir);
    }
    return items;
}

bool MakeFolders(const std::string& path) {
    if (path.empty()) return false;
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
    }
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

size_t NameTree::KeyHash::operator()(const Key& key) const noexcept {
    return std::hash<std::string>()(key.name) ^ (size_t{key.parent} * 0x9E3779B97F4A7C15ull);
}

std::pair<uint32_t, bool> NameTree::Child(uint32_t parent, std::string_view name) {
    const auto [at, added] = children_.try_emplace(Key{parent, std::string(name)}, size_);
    if (added) ++size_;
    return {at->second, added};
}

std::optional<uint32_t> NameTree::Find(uint32_t parent, std::string_view name) const {
    const auto found = children_.find(Key{parent, std::string(name)});
    if (found == children_.end()) return std::nullopt;
    return found->second;
}

void NameTree::Forget(uint32_t parent, std::string_view name) {
    children_.erase(Key{parent, std::string(name)});
}

bool MemoryFilePool::Take(ExtractTotals& tree, uint64_t bytes,
                          const std::function<bool()>& stopped) {
    // How often a waiting write looks at its stop: the stop is a flag or a clock, never
    // a thing that wakes the pool.
    constexpr std::chrono::milliseconds kStopLook{10};
    std::unique_lock hold(lock_);
    // What can never fit is refused at once, rather than waited for.
    if (bytes > limit_ - std::min(limit_, tree.memoryHeld)) return false;
    while (bytes > limit_ - used_) {
        const bool oldest = !holders_.empty() && *holders_.begin() == tree.ticket;
        if (tree.memoryHeld > 0 && !oldest) return false;
        if (stopped && stopped()) return false;
        freed_.wait_for(hold, kStopLook);
    }
    used_ += bytes;
    if (tree.memoryHeld == 0) {
        tree.ticket = nextTicket_++;
        holders_.insert(tree.ticket);
    }
    tree.memoryHeld += bytes;
    return true;
}

void MemoryFilePool::Give(ExtractTotals& tree, uint64_t bytes) noexcept {
    {
        std::lock_guard hold(lock_);
        bytes = std::min(bytes, tree.memoryHeld);
        used_ -= bytes;
        tree.memoryHeld -= bytes;
        if (tree.memoryHeld == 0) {
            holders_.erase(tree.ticket);
            tree.ticket = 0;
        }
    }
    freed_.notify_all();
}

uint64_t MemoryFilePool::InUse() const {
    std::lock_guard hold(lock_);
    return used_;
}

KeptMemory::Hold::Hold(Hold&& other) noexcept
    : pool_(other.pool_), size_(std::exchange(other.size_, 0)) {}

KeptMemory::Hold& KeptMemory::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        Shrink(size_);
        pool_ = other.pool_;
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

bool KeptMemory::Hold::Grow(uint64_t bytes) noexcept {
    if (pool_ != nullptr) {
        uint64_t used = pool_->used_.load(std::memory_order_relaxed);
        do {
            if (bytes > pool_->limit_ - used) return false;
        } while (!pool_->used_.compare_exchange_weak(used, used + bytes,
                                                     std::memory_order_relaxed));
    }
    size_ += bytes;
    return true;
}

void KeptMemory::Hold::Shrink(uint64_t bytes) noexcept {
    bytes = std::min(bytes, size_);
    size_ -= bytes;
    if (pool_ != nullptr && bytes > 0) pool_->used_.fetch_sub(bytes, std::memory_order_relaxed);
}

void KeptMemory::Hold::Merge(Hold&& other) noexcept {
    if (pool_ == nullptr) pool_ = other.pool_;
    size_ += std::exchange(other.size_, 0);
}

std::u16string CombinePath(std::u16string_view folder, std::u16string_view relative) {
    if (folder.empty()) return std::u16string(relative);
    std::u16string path(folder);
    if (path.back() != u'/') path += u'/';
    path += relative;
    return path;
}

namespace {

// Asks a handler to work on two threads, at level `level` when one is given (packing).
// The thread count goes in the name ("mt2"): the library leaves a number given as the
// value of "mt" unused and works on every core, each thread with buffers of its own (a
// few megabytes each for packing and for unpacking blocks packed on several threads).
// A handler that takes no properties works by its defaults; false when it refuses them.
bool UseTwoThreads(IUnknown& handler, std::optional<uint32_t> level) {
    ComPtr<ISetProperties> properties;
    if (FAILED(handler.QueryInterface(ISetProperties::kIid, properties.PutVoid())) || !properties) {
        return true;
    }
    static constexpr char32_t kLevel[] = U"x";
    static constexpr char32_t kTwoThreads[] = U"mt2";
    const char32_t* names[] = {kLevel, kTwoThreads};
    PropVariant values[2] = {};
    values[0].vt = VT_UI4;
    values[0].ulVal = level.value_or(0);
    const uint32_t skip = level ? 0 : 1;
    return SUCCEEDED(properties->SetProperties(names + skip, values + skip, 2 - skip));
}

// Opens the archive read from input and runs the library's extraction of every item into
// the folder destination, or with onMember into memory; test mode (1) reads and checks
// each item and writes nothing. With `needItems`, an archive without items fails as one
// that did not open. With `twoThreads`, the handler unpacks on two threads at most.
ExtractReport RunExtract(const Library& library, const GUID& formatId, ComPtr<IInStream> input,
                         UniqueFd destination, const Settings& settings,
                         const ExtractLimits& limits, MemberAttributes attributes, int32_t testMode,
                         bool needItems, bool twoThreads = false, MemberHandler onMember = {}) {
    ExtractReport report;
    report.loaded = true;
    ComPtr<IInArchive> archive;
    if (FAILED(library.CreateObject(formatId, IInArchive::kIid, archive.PutVoid())) || !archive) {
        return report;
    }
    if (twoThreads && !UseTwoThreads(*archive.Get(), std::nullopt)) return report;
    auto opener =
        ComPtr<IArchiveOpenCallback>::Attach(new ArchiveOpenCallback(library, settings.password));
    if (archive->Open(input.Get(), nullptr, opener.Get()) != S_OK) return report;
    uint32_t items = 0;
    if (needItems && (archive->GetNumberOfItems(&items) != S_OK || items == 0)) return report;
    report.opened = true;

    auto* extractor =
        new ArchiveExtractCallback(library, archive, std::move(destination), settings.password,
                                   limits, attributes, report, std::move(onMember));
    auto holder = ComPtr<IArchiveExtractCallback>::Attach(extractor);
    report.result = archive->Extract(nullptr, UINT32_MAX, testMode, extractor);
    extractor->Finish();
    if (const std::exception_ptr error = extractor->Error()) std::rethrow_exception(error);
    return report;
}

// The same for the archive at archivePath, into the folder destination.
ExtractReport RunExtract(const GUID& formatId, const std::u16string& archivePath,
                         const std::u16string& destination, const Settings& settings,
                         const ExtractLimits& limits, MemberAttributes attributes, int32_t testMode,
                         bool needItems, bool twoThreads = false) {
    ExtractReport unopened;
    const Library* library = Library::Load(settings.libraryPath);
    if (library == nullptr) return unopened;
    unopened.loaded = true;
    UniqueFd file(open(platform::ToUtf8(archivePath).c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return unopened;
    UniqueFd folder(
        open(platform::ToUtf8(destination).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return unopened;
    return RunExtract(
        *library, formatId, ComPtr<IInStream>::Attach(new InStreamWrapper(std::move(file))),
        std::move(folder), settings, limits, attributes, testMode, needItems, twoThreads);
}

}  // namespace

ExtractReport ExtractArchive(const GUID& formatId, const std::u16string& archivePath,
                             const std::u16string& destination, const Settings& settings,
                             const ExtractLimits& limits, MemberAttributes attributes) {
    return RunExtract(formatId, archivePath, destination, settings, limits, attributes, 0,
                      false);
}

ExtractReport ExtractArchiveInMemory(const GUID& formatId, const ArchiveSource& source,
                                     const Settings& settings, const ExtractLimits& limits,
                                     const MemberHandler& onMember) {
    ExtractReport unopened;
    const Library* library = Library::Load(settings.libraryPath);
    if (library == nullptr) return unopened;
    unopened.loaded = true;
    ComPtr<IInStream> input;
    if (source.fd >= 0) {
        // A duplicate of its own: the stream owns what it reads, and pread leaves the
        // caller's offset alone.
        UniqueFd own(fcntl(source.fd, F_DUPFD_CLOEXEC, 0));
        if (!own) return unopened;
        input = ComPtr<IInStream>::Attach(new InStreamWrapper(std::move(own)));
    } else {
        input =
            ComPtr<IInStream>::Attach(new BytesInStream(source.bytes.data(), source.bytes.size()));
    }
    return RunExtract(*library, formatId, std::move(input), UniqueFd(), settings, limits,
                      MemberAttributes::Scratch, 0, false, false, onMember);
}

bool Extract(const std::u16string& destination, const std::u16string& archivePath,
             const Settings& settings) {
    if (!MakeFolders(platform::ToUtf8(destination))) return false;
    return RunExtract(Format::kSevenZip, archivePath, destination, settings, {},
                      MemberAttributes::Keep, 0, false, true)
        .Complete();
}

bool Test(const std::u16string& archivePath, const Settings& settings) {
    // Test mode asks for no output stream; the callback still wants a folder it never uses.
    return RunExtract(Format::kSevenZip, archivePath, u"/", settings, {},
                      MemberAttributes::Scratch, 1, true, true)
        .Complete();
}

namespace {

// Packs items, named relative to source's parent folder.
bool PackItems(const std::u16string& source, std::vector<UpdateItem> items,
               const std::u16string& archivePath, const Settings& settings) {
    const Library* library = Library::Load(settings.libraryPath);
    if (library == nullptr) return false;
    ComPtr<IOutArchive> handler;
    if (FAILED(library->CreateObject(Format::kSevenZip, IOutArchive::kIid, handler.PutVoid())) ||
        !handler) {
        return false;
    }
    // The fastest level: the handler's default (a 16 MB dictionary on every core) holds
    // about 1 GB while it packs a large file, which the suite's archives do not need to be
    // small.
    if (!UseTwoThreads(*handler.Get(), 1)) return false;
    size_t slash = source.find_last_of(u'/');
    std::u16string base = slash == std::u16string::npos ? u"" : source.substr(0, slash);

    std::string target = platform::ToUtf8(archivePath);
    UniqueFd file(open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file) return false;
    auto output = ComPtr<IOutStream>::Attach(new OutStreamWrapper(std::move(file), nullptr));
    auto count = static_cast<uint32_t>(items.size());
    auto callback = ComPtr<IArchiveUpdateCallback>::Attach(
        new ArchiveUpdateCallback(*library, std::move(base), std::move(items), settings.password));
    HRESULT hr = handler->UpdateItems(output.Get(), count, callback.Get());
    output.Reset();
    if (hr != S_OK) {
        unlink(target.c_str());  // a half-written archive is no archive
        return false;
    }
    return true;
}

}  // namespace

bool Compress(const std::u16string& source, const std::u16string& archivePath,
              const Settings& settings) {
    struct stat st {};
    std::vector<UpdateItem> items;
    // A missing source would pack as an empty item (the library asks no stream for one).
    if (stat(platform::ToUtf8(source).c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
        items = FilesBelow(source);
    } else {
        items.push_back(MakeUpdateItem(source));
    }
    return PackItems(source, std::move(items), archivePath, settings);
}

bool CompressOpenFile(int fd, const std::u16string& path, const std::u16string& archivePath,
                      const Settings& settings) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    UpdateItem item = MakeUpdateItem(path, st);
    item.readFrom = fd;
    std::vector<UpdateItem> items;
    items.push_back(std::move(item));
    return PackItems(path, std::move(items), archivePath, settings);
}

}  // namespace SevenZipArchive
