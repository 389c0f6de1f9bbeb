#include "velnor/judging/verdict_caches.h"

#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "cache_folder.h"
#include "cache_table.h"
#include "text_key.h"

namespace Velnor::Protection {

namespace {

constexpr size_t kCheckTimeOffset = 5;
constexpr size_t kDomainVersionOffset = 13;

// One table with a fixed GUID in the cache folder, made and loaded on first use, with the
// save that precedes each operation (looked for at most once a minute).
template <size_t R>
class SingleTableCache {
  public:
    using Table = ScanCacheFile<R, 32>;

    // reserve: records the table has room for from the start.
    SingleTableCache(const GUID& guid, FileTimeClock clock, int64_t saveAfterMs, size_t reserve = 0)
        : guid_(guid),
          clock_(clock ? std::move(clock) : FileTimeClock(SystemFileTime)),
          saveAfterMs_(saveAfterMs),
          reserve_(reserve) {}

    CacheFolder folder;

    // The table, after the periodic save.
    Table& Begin() {
        folder.Require();
        const int64_t now = clock_();
        int64_t due = nextPass_.load();
        if (now >= due && nextPass_.compare_exchange_strong(due, now + kPassTicks)) {
            Save(saveAfterMs_);
        }
        return Get();
    }

    uint64_t Save(std::optional<int64_t> olderThanMs) {
        folder.Ensure();
        Table* table = Loaded();
        return table ? table->Save(olderThanMs) : 0;
    }

    Table& Get() {
        // Made once and kept: every later look-up (each DNS query's, from every packet
        // thread) finds it without taking a lock the others wait on.
        if (Table* made = made_.load(std::memory_order_acquire)) return *made;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!table_) {
            table_ = std::make_unique<Table>(GetTableFileName(folder.Native(), guid_), guid_,
                                             clock_);
            table_->Load();
            if (reserve_ > 0) {
                std::unique_lock<std::shared_mutex> tableLock(table_->Mutex());
                table_->Reserve(reserve_);
            }
            nextPass_.store(0);  // a new table is written by the next operation
            made_.store(table_.get(), std::memory_order_release);
        }
        return *table_;
    }

    const FileTimeClock& Clock() const { return clock_; }

    // The record of a text's key, decoded; the default record when there is none (or no
    // key can be made).
    template <class Entry>
    Entry Read(std::u16string_view text) {
        Table& table = Begin();
        return Read<Entry>(table, HashCaseFoldedPath(text));
    }

    template <class Entry>
    Entry Read(Table& table, const std::optional<TextKey>& key) {
        if (!key) return {};
        std::shared_lock<std::shared_mutex> lock(table.Mutex());
        const std::optional<uint32_t> slot = table.Find(*key);
        return slot ? Entry::Decode(table.Read(*slot)) : Entry{};
    }

    // Stores the given byte ranges of fields in the text's record, field by field;
    // whether the key existed. False, and nothing stored, when no key can be made.
    template <class Entry>
    bool Write(std::u16string_view text, const Entry& fields,
               std::initializer_list<std::pair<size_t, size_t>> ranges) {
        Table& table = Begin();
        return Write(table, HashCaseFoldedPath(text), fields, ranges);
    }

    template <class Entry>
    bool Write(Table& table, const std::optional<TextKey>& key, const Entry& fields,
               std::initializer_list<std::pair<size_t, size_t>> ranges) {
        if (!key) return false;
        std::unique_lock<std::shared_mutex> lock(table.Mutex());
        return WriteLocked(table, *key, fields, ranges);
    }

    // Write with the table's lock held by the caller.
    template <class Entry>
    static bool WriteLocked(Table& table, const TextKey& key, const Entry& fields,
                            std::initializer_list<std::pair<size_t, size_t>> ranges) {
        const auto bytes = fields.Encode();
        const auto [slot, existed] = table.FindOrAllocate(key);
        for (const auto& [offset, size] : ranges) table.SetField(slot, offset, &bytes[offset], size);
        return existed;
    }

  private:
    static constexpr int64_t kPassTicks = 600000000;  // one minute

    Table* Loaded() { return made_.load(std::memory_order_acquire); }

    const GUID guid_;
    const FileTimeClock clock_;
    const int64_t saveAfterMs_;
    const size_t reserve_;
    std::mutex mutex_;
    std::unique_ptr<Table> table_;      // made under mutex_, never replaced
    std::atomic<Table*> made_{nullptr};  // table_, once made
    std::atomic<int64_t> nextPass_{0};
};

}  // namespace

// ---- records ----

std::array<uint8_t, ScanCacheStamp::kSize> ScanCacheStamp::Encode() const {
    std::array<uint8_t, kSize> bytes{};
    bytes[kCodeOffset] = static_cast<uint8_t>(code);
    TableFile::PutLittleEndian(&bytes[kStampOffset], static_cast<uint32_t>(stamp), 4);
    return bytes;
}

ScanCacheStamp ScanCacheStamp::Decode(const std::array<uint8_t, kSize>& bytes) {
    return {static_cast<CachedVerdictCode>(bytes[kCodeOffset]),
            static_cast<int32_t>(TableFile::GetLittleEndian(&bytes[kStampOffset], 4))};
}

std::array<uint8_t, ScanCacheShortEntry::kSize> ScanCacheShortEntry::Encode() const {
    std::array<uint8_t, kSize> bytes{};
    bytes[kCodeOffset] = static_cast<uint8_t>(code);
    TableFile::PutLittleEndian(&bytes[kStampOffset], static_cast<uint32_t>(stamp), 4);
    TableFile::PutLittleEndian(&bytes[kCheckTimeOffset], static_cast<uint64_t>(checkTime), 8);
    TableFile::PutLittleEndian(&bytes[kDomainVersionOffset], static_cast<uint32_t>(databaseVersion), 4);
    return bytes;
}

ScanCacheShortEntry ScanCacheShortEntry::Decode(const std::array<uint8_t, kSize>& bytes) {
    ScanCacheShortEntry entry;
    entry.code = static_cast<CachedVerdictCode>(bytes[kCodeOffset]);
    entry.stamp = static_cast<int32_t>(TableFile::GetLittleEndian(&bytes[kStampOffset], 4));
    entry.checkTime = static_cast<int64_t>(TableFile::GetLittleEndian(&bytes[kCheckTimeOffset], 8));
    entry.databaseVersion = static_cast<int32_t>(TableFile::GetLittleEndian(&bytes[kDomainVersionOffset], 4));
    return entry;
}

// ---- hash verdicts ----

struct HashVerdictCache::Impl {
    explicit Impl(FileTimeClock clock) : cache(kTableGuid, std::move(clock), 1800000) {}
    SingleTableCache<ScanCacheStamp::kSize> cache;
};

HashVerdictCache::HashVerdictCache(std::function<int64_t()> clock)
    : impl_(std::make_unique<Impl>(std::move(clock))) {}
HashVerdictCache::~HashVerdictCache() = default;

void HashVerdictCache::SetCacheFolder(std::u16string folder) {
    impl_->cache.folder.Set(std::move(folder));
}

ScanCacheStamp HashVerdictCache::Record(std::u16string_view md5) {
    return impl_->cache.Read<ScanCacheStamp>(md5);
}

bool HashVerdictCache::Update(std::u16string_view md5, CachedVerdictCode code) {
    if (code != CachedVerdictCode::Clean && code != CachedVerdictCode::Infected &&
        code != CachedVerdictCode::Trusted) {
        impl_->cache.Begin();
        return false;
    }
    return impl_->cache.Write(md5, ScanCacheStamp{code, 0}, {{kCodeOffset, 1}});
}

void HashVerdictCache::Clear() {
    auto& table = impl_->cache.Begin();
    {
        std::unique_lock<std::shared_mutex> lock(table.Mutex());
        table.Clear();
    }
    impl_->cache.Save(std::nullopt);
}

uint64_t HashVerdictCache::SaveTables(bool staleOnly) {
    impl_->cache.folder.Require();
    return impl_->cache.Save(staleOnly ? std::optional<int64_t>(1800000) : std::nullopt);
}

// ---- domain verdicts ----

struct DomainVerdictCache::Impl {
    // Domains are added by the packet threads, one per new name a machine asks for; room
    // for a quarter of a million (about 2 MiB of index; the records' memory is taken as
    // they come) keeps a burst of new names from growing the table under its lock.
    static constexpr size_t kReserved = size_t{1} << 18;

    explicit Impl(FileTimeClock clock) : cache(kTableGuid, std::move(clock), 900000, kReserved) {}
    SingleTableCache<ScanCacheShortEntry::kSize> cache;
};

DomainVerdictCache::DomainVerdictCache(std::function<int64_t()> clock)
    : impl_(std::make_unique<Impl>(std::move(clock))) {}
DomainVerdictCache::~DomainVerdictCache() = default;

void DomainVerdictCache::SetCacheFolder(std::u16string folder) {
    impl_->cache.folder.Set(std::move(folder));
}

DomainVerdictCache::Key DomainVerdictCache::KeyOf(std::u16string_view domain) {
    return {HashCaseFoldedPath(domain)};
}

ScanCacheShortEntry DomainVerdictCache::Lookup(std::u16string_view domain) {
    return Lookup(KeyOf(domain));
}

ScanCacheShortEntry DomainVerdictCache::Lookup(const Key& key) {
    auto& table = impl_->cache.Begin();
    return impl_->cache.Read<ScanCacheShortEntry>(table, key.bytes);
}

bool DomainVerdictCache::Update(std::u16string_view domain, int32_t databaseVersion) {
    return Update(KeyOf(domain), databaseVersion);
}

namespace {

ScanCacheShortEntry CleanEntry(int64_t checkTime, int32_t databaseVersion) {
    ScanCacheShortEntry fields;
    fields.code = CachedVerdictCode::Clean;
    fields.checkTime = checkTime;
    fields.databaseVersion = databaseVersion;
    return fields;
}

constexpr std::initializer_list<std::pair<size_t, size_t>> kCleanFields = {
    {kCodeOffset, 1}, {kCheckTimeOffset, 8}, {kDomainVersionOffset, 4}};

}  // namespace

bool DomainVerdictCache::Update(const Key& key, int32_t databaseVersion) {
    // The time is read before the save and the locks.
    const ScanCacheShortEntry fields = CleanEntry(impl_->cache.Clock()(), databaseVersion);
    auto& table = impl_->cache.Begin();
    return impl_->cache.Write(table, key.bytes, fields, kCleanFields);
}

void DomainVerdictCache::Update(std::span<const CleanKey> keys) {
    if (keys.empty()) return;
    const int64_t now = impl_->cache.Clock()();
    auto& table = impl_->cache.Begin();
    std::unique_lock<std::shared_mutex> lock(table.Mutex());
    for (const CleanKey& clean : keys)
        if (clean.key.bytes)
            impl_->cache.WriteLocked(table, *clean.key.bytes,
                                     CleanEntry(now, clean.databaseVersion), kCleanFields);
}

uint64_t DomainVerdictCache::SaveTables() {
    impl_->cache.folder.Require();
    return impl_->cache.Save(900000);
}

}  // namespace Velnor::Protection
