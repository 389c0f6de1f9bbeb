#include "velnor/judging/scan_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "velnor/volumes/path.h"
#include "platform/change_time.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "velnor/judging/file_open.h"
#include "velnor/verdictfiles/cache_folder.h"
#include "velnor/verdictfiles/cache_table.h"
#include "velnor/verdictfiles/file_time.h"
#include "velnor/verdictfiles/text_key.h"
#include "volume_directory.h"

namespace Velnor::Judging {

// ---- file identity ----

namespace {

int64_t FileTimeOf(const struct statx_timestamp& t) {
    return Velnor::VerdictFiles::FileTimeOf(timespec{time_t(t.tv_sec), long(t.tv_nsec)});
}

// How long a change time must lie behind the stat before a verdict may be stored for it:
// the grain of a local change time (whole-second file systems included), or two seconds
// where times come from another machine or a FAT volume.
int64_t SettleTicks(KeyKind kind, const struct statx_timestamp& changeTime) {
    if (kind != KeyKind::Inode) return 20000000;
    return platform::ChangeTimeGrain({time_t(changeTime.tv_sec), long(changeTime.tv_nsec)}).count() / 100;
}

std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The canonical path of what fd is open on; empty when it cannot be read.
std::string LinkTarget(int fd) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(ProcFdPath(fd).c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return {};
    target.resize(static_cast<size_t>(n));
    return target;
}

}  // namespace

// ---- the cache ----

namespace {

struct GuidHash {
    size_t operator()(const GUID& g) const noexcept {
        uint64_t h = g.Data1 ^ ((uint32_t{g.Data2} << 16) | g.Data3);
        for (uint8_t b : g.Data4) h = (h * 31) ^ b;
        return static_cast<size_t>(h);
    }
};

struct Mark {
    int64_t deadline = 0;  // FILETIME
    int32_t databaseVersion = 0;
};

class TableBase {
  public:
    virtual ~TableBase() = default;
    virtual uint64_t Save(std::optional<int64_t> olderThanMs) = 0;
};

template <size_t K>
class VolumeTable final : public TableBase {
  public:
    using File = VerdictFiles::ScanCacheFile<ScanCacheEntry::kSize, K>;
    using Key = typename File::Key;

    VolumeTable(std::string path, const GUID& guid, VerdictFiles::FileTimeClock clock)
        : file(std::move(path), guid, std::move(clock)) {}
    uint64_t Save(std::optional<int64_t> olderThanMs) override { return file.Save(olderThanMs); }

    static Key KeyOf(const FileState& state) {
        Key key;
        std::memcpy(key.data(), state.key.data(), K);
        return key;
    }

    File file;
    std::unordered_map<Key, Mark, VerdictFiles::KeyHash<K>> scanning;  // guarded by file.Mutex()
};

bool IsFinal(VerdictFiles::CachedVerdictCode code) {
    return code == VerdictFiles::CachedVerdictCode::Clean ||
           code == VerdictFiles::CachedVerdictCode::Infected ||
           code == VerdictFiles::CachedVerdictCode::AwaitingCloud ||
           code == VerdictFiles::CachedVerdictCode::Trusted;
}

constexpr int64_t kStaleMs = 1800000;             // 30 minutes
constexpr int64_t kStalePassTicks = 600000000;    // look for stale tables once a minute

}  // namespace

struct ScanCache::Impl {
    Impl(Velnor::Engine::EngineLibrary& e,
         std::shared_ptr<const Velnor::Volumes::MountTableWatch> mountTable)
        : engine(e), volumes(std::move(mountTable)) {}

    Velnor::Engine::EngineLibrary& engine;  // the path keys' hash objects
    VerdictFiles::FileTimeClock clock;
    int64_t scanningTicks;
    VerdictFiles::CacheFolder folder;
    VolumeDirectory volumes;
    std::shared_mutex mapsMutex;
    std::unordered_map<GUID, std::unique_ptr<VolumeTable<16>>, GuidHash> inodeTables;
    std::unordered_map<GUID, std::unique_ptr<VolumeTable<32>>, GuidHash> pathTables;
    std::atomic<int64_t> nextStalePass{0};
    // A running scan's mark ended: counted, and told to whoever waits for one.
    std::mutex scanEndLock;
    std::condition_variable scanEnded;
    uint64_t scansEnded = 0;  // guarded by scanEndLock

    void ScanEnded() {
        {
            std::lock_guard hold(scanEndLock);
            ++scansEnded;
        }
        scanEnded.notify_all();
    }

    template <size_t K>
    VolumeTable<K>& GetTable(
        std::unordered_map<GUID, std::unique_ptr<VolumeTable<K>>, GuidHash>& map,
        const GUID& guid) {
        {
            std::shared_lock<std::shared_mutex> lock(mapsMutex);
            auto it = map.find(guid);
            if (it != map.end()) return *it->second;
        }
        std::unique_lock<std::shared_mutex> lock(mapsMutex);
        auto& slot = map[guid];
        if (!slot) {
            // Loaded before any other thread can see it, so nothing stored meanwhile is
            // lost to the load.
            auto table = std::make_unique<VolumeTable<K>>(
                VerdictFiles::GetTableFileName(folder.Native(), guid), guid, clock);
            table->file.Load();
            slot = std::move(table);
            nextStalePass.store(0);  // a new table is written by the next operation
        }
        return *slot;
    }

    // Runs fn(table) on the state's volume table.
    template <class Fn>
    auto WithTable(const FileState& state, Fn fn) {
        if (state.keyKind == static_cast<uint8_t>(KeyKind::Inode)) {
            return fn(GetTable(inodeTables, state.volume));
        }
        return fn(GetTable(pathTables, state.volume));
    }

    std::vector<TableBase*> AllTables() {
        std::shared_lock<std::shared_mutex> lock(mapsMutex);
        std::vector<TableBase*> tables;
        for (auto& [guid, table] : inodeTables) tables.push_back(table.get());
        for (auto& [guid, table] : pathTables) tables.push_back(table.get());
        return tables;
    }

    uint64_t Save(bool staleOnly) {
        folder.Ensure();
        uint64_t written = 0;
        for (TableBase* table : AllTables()) {
            written += table->Save(staleOnly ? std::optional<int64_t>(kStaleMs) : std::nullopt);
        }
        return written;
    }

    // The stale-only save that precedes every operation, at most once a minute.
    void BeforeOperation() {
        folder.Require();
        const int64_t now = clock();
        int64_t due = nextStalePass.load();
        if (now < due || !nextStalePass.compare_exchange_strong(due, now + kStalePassTicks)) {
            return;
        }
        Save(true);
    }

    static bool Usable(const FileState& state) {
        return state.keyKind == static_cast<uint8_t>(KeyKind::Inode) ||
               state.keyKind == static_cast<uint8_t>(KeyKind::Path) ||
               state.keyKind == static_cast<uint8_t>(KeyKind::FoldedPath);
    }

    std::optional<FileState> Describe(int statFd, int64_t takenAt,
                                      const struct statx* taken = nullptr) {
        struct statx st {};
        if (taken != nullptr) {
            st = *taken;
        } else if (!StatDescriptor(statFd, st)) {
            return std::nullopt;
        }
        const bool regular = S_ISREG(st.stx_mode);
        const bool directory = S_ISDIR(st.stx_mode);
        if (!regular && !directory) return std::nullopt;
        const uint64_t device = makedev(st.stx_dev_major, st.stx_dev_minor);
        std::shared_ptr<const VolumeIdentity> volume = volumes.Find(device);
        if (!volume || volume->kind == KeyKind::None) return std::nullopt;

        FileState state;
        state.device = device;
        state.inode = st.stx_ino;
        state.directory = directory;
        state.size = st.stx_size;
        state.lastWriteTime = FileTimeOf(st.stx_mtime);
        state.changeTime = FileTimeOf(st.stx_ctime);
        state.volume = volume->guid;
        state.keyKind = static_cast<uint8_t>(volume->kind);
        state.settled = state.changeTime + SettleTicks(volume->kind, st.stx_ctime) < takenAt;
        if (volume->kind == KeyKind::Inode) {
            VerdictFiles::TableFile::PutLittleEndian(&state.key[0], state.inode, 8);
            return state;
        }
        // A file without a name (deleted, or never linked) has no path to key it by.
        if (st.stx_nlink == 0) return std::nullopt;
        const std::string inside = volume->InsidePath(LinkTarget(statFd));
        if (inside.empty()) return std::nullopt;
        std::optional<VerdictFiles::TextKey> key =
            volume->kind == KeyKind::FoldedPath
                ? VerdictFiles::HashCaseFoldedPath(engine, platform::FromUtf8(inside), true)
                : VerdictFiles::HashUtf8Text(engine, inside);
        if (!key) return std::nullopt;
        state.key = *key;
        return state;
    }
};

ScanCache::ScanCache(Velnor::Engine::EngineLibrary& engine, std::function<int64_t()> clock,
                     std::chrono::seconds scanningLifetime,
                     std::shared_ptr<const Velnor::Volumes::MountTableWatch> mountTable)
    : impl_(std::make_unique<Impl>(
          engine, mountTable ? std::move(mountTable)
                             : std::make_shared<const Velnor::Volumes::MountTableWatch>())) {
    impl_->clock =
        clock ? std::move(clock) : VerdictFiles::FileTimeClock(VerdictFiles::SystemFileTime);
    impl_->scanningTicks = scanningLifetime.count() * 10000000;
}

ScanCache::~ScanCache() = default;

void ScanCache::SetCacheFolder(std::u16string folder) { impl_->folder.Set(std::move(folder)); }

void ScanCache::EnsureCacheDirectory() { impl_->folder.Ensure(); }

std::optional<FileState> ScanCache::Snapshot(std::u16string_view path) {
    std::u16string native(path);
    if (!Kestrin::IO::Path::IsNative(native)) {
        native = Kestrin::IO::NormalizedPath(native).ToNativePath().path;
        if (native.empty()) return std::nullopt;
    }
    const int64_t takenAt = VerdictFiles::SystemFileTime();
    // A stat of what the path names is all a state needs: nothing is opened for reading.
    const platform::UniqueFd handle(::open(platform::ToUtf8(native).c_str(), O_PATH | O_CLOEXEC));
    if (!handle) return std::nullopt;
    return impl_->Describe(handle.Get(), takenAt);
}

std::optional<FileState> ScanCache::Snapshot(int fd) {
    if (fd < 0) return std::nullopt;
    return impl_->Describe(fd, VerdictFiles::SystemFileTime());
}

std::optional<FileState> ScanCache::Snapshot(int fd, const struct statx& taken,
                                             int64_t takenAt) {
    if (fd < 0) return std::nullopt;
    return impl_->Describe(fd, takenAt, &taken);
}

ScanCacheEntry ScanCache::Lookup(const FileState& file) {
    impl_->BeforeOperation();
    if (!Impl::Usable(file)) return {};
    const int64_t now = impl_->clock();
    return impl_->WithTable(file, [&](auto& table) -> ScanCacheEntry {
        const auto key = table.KeyOf(file);
        std::shared_lock<std::shared_mutex> lock(table.file.Mutex());
        auto mark = table.scanning.find(key);
        if (mark != table.scanning.end() && mark->second.deadline > now) {
            ScanCacheEntry entry;
            entry.code = VerdictFiles::CachedVerdictCode::BeingScanned;
            entry.lastWriteTime = file.lastWriteTime;
            entry.size = file.size;
            entry.changeTime = file.changeTime;
            entry.databaseVersion = mark->second.databaseVersion;
            return entry;
        }
        const std::optional<uint32_t> slot = table.file.Find(key);
        if (!slot) return {};
        const ScanCacheEntry entry = ScanCacheEntry::Decode(table.file.Read(*slot));
        if (!IsFinal(entry.code) || entry.size != file.size ||
            entry.lastWriteTime != file.lastWriteTime || entry.changeTime != file.changeTime) {
            return {};
        }
        return entry;
    });
}

bool ScanCache::Add(const FileState& file, VerdictFiles::CachedVerdictCode code,
                    int32_t databaseVersion) {
    impl_->BeforeOperation();
    if (!Impl::Usable(file) || static_cast<uint8_t>(code) > 6) return false;
    const int64_t now = impl_->clock();
    return impl_->WithTable(file, [&](auto& table) -> bool {
        const auto key = table.KeyOf(file);
        std::unique_lock<std::shared_mutex> lock(table.file.Mutex());
        auto mark = table.scanning.find(key);
        const bool marked = mark != table.scanning.end() && mark->second.deadline > now;
        const bool existed = marked || table.file.Find(key).has_value();
        if (code == VerdictFiles::CachedVerdictCode::BeingScanned) {
            table.scanning[key] = Mark{now + impl_->scanningTicks, databaseVersion};
            return existed;
        }
        if (mark != table.scanning.end()) {
            table.scanning.erase(mark);
            impl_->ScanEnded();
        }
        if (!IsFinal(code) || !file.settled) {
            table.file.Erase(key);
            return existed;
        }
        const uint32_t slot = table.file.FindOrAllocate(key).first;
        ScanCacheEntry fields;
        fields.code = code;
        fields.lastWriteTime = file.lastWriteTime;
        fields.size = file.size;
        fields.changeTime = file.changeTime;
        fields.databaseVersion = databaseVersion;
        table.file.Store(slot, fields);
        return existed;
    });
}

bool ScanCache::Remove(const FileState& file) {
    impl_->BeforeOperation();
    if (!Impl::Usable(file)) return false;
    return impl_->WithTable(file, [&](auto& table) -> bool {
        const auto key = table.KeyOf(file);
        std::unique_lock<std::shared_mutex> lock(table.file.Mutex());
        const bool marked = table.scanning.erase(key) > 0;
        if (marked) impl_->ScanEnded();
        return table.file.Erase(key) || marked;
    });
}

ScanCacheEntry ScanCache::WaitWhileBeingScanned(const FileState& file,
                                                std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Counted before the look: a mark that ends after it changes the count.
        uint64_t ended;
        {
            std::lock_guard hold(impl_->scanEndLock);
            ended = impl_->scansEnded;
        }
        const ScanCacheEntry entry = Lookup(file);
        if (entry.code != VerdictFiles::CachedVerdictCode::BeingScanned) return entry;
        std::unique_lock hold(impl_->scanEndLock);
        if (!impl_->scanEnded.wait_until(hold, deadline, [&] { return impl_->scansEnded != ended; }))
            return entry;
    }
}

ScanCacheEntry ScanCache::Lookup(std::u16string_view path) {
    impl_->folder.Require();
    std::optional<FileState> file = Snapshot(path);
    return file ? Lookup(*file) : ScanCacheEntry{};
}

bool ScanCache::Add(std::u16string_view path, VerdictFiles::CachedVerdictCode code,
                    int32_t databaseVersion) {
    impl_->folder.Require();
    std::optional<FileState> file = Snapshot(path);
    return file && Add(*file, code, databaseVersion);
}

bool ScanCache::Remove(std::u16string_view path) {
    impl_->folder.Require();
    std::optional<FileState> file = Snapshot(path);
    return file && Remove(*file);
}

uint64_t ScanCache::SaveTables(bool staleOnly) { return impl_->Save(staleOnly); }

}  // namespace Velnor::Judging
