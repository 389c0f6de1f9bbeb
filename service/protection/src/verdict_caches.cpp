#include "velnor/protection/verdict_caches.h"

#include <atomic>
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

    SingleTableCache(const GUID& guid, FileTimeClock clock, int64_t saveAfterMs)
        : guid_(guid),
          clock_(clock ? std::move(clock) : FileTimeClock(SystemFileTime)),
          saveAfterMs_(saveAfterMs) {}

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
        std::lock_guard<std::mutex> lock(mutex_);
        if (!table_) {
            table_ = std::make_unique<Table>(GetTableFileName(folder.Native(), guid_), guid_,
                                             clock_);
            table_->Load();
            nextPass_.store(0);  // a new table is written by the next operation
        }
        return *table_;
    }

    const FileTimeClock& Clock() const { return clock_; }

  private:
    static constexpr int64_t kPassTicks = 600000000;  // one minute

    Table* Loaded() {
        std::lock_guard<std::mutex> lock(mutex_);
        return table_.get();
    }

    const GUID guid_;
    const FileTimeClock clock_;
    const int64_t saveAfterMs_;
    std::mutex mutex_;
    std::unique_ptr<Table> table_;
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
    auto& table = impl_->cache.Begin();
    const std::optional<TextKey> key = HashCaseFoldedPath(md5);
    if (!key) return {};
    std::shared_lock<std::shared_mutex> lock(table.Mutex());
    const std::optional<uint32_t> slot = table.Find(*key);
    return slot ? ScanCacheStamp::Decode(table.Read(*slot)) : ScanCacheStamp{};
}

bool HashVerdictCache::Update(std::u16string_view md5, CachedVerdictCode code) {
    auto& table = impl_->cache.Begin();
    if (code != CachedVerdictCode::Clean && code != CachedVerdictCode::Infected &&
        code != CachedVerdictCode::Trusted) {
        return false;
    }
    const std::optional<TextKey> key = HashCaseFoldedPath(md5);
    if (!key) return false;
    std::unique_lock<std::shared_mutex> lock(table.Mutex());
    const auto [slot, existed] = table.FindOrAllocate(*key);
    const uint8_t byte = static_cast<uint8_t>(code);
    table.SetField(slot, kCodeOffset, &byte, 1);
    return existed;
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
    explicit Impl(FileTimeClock clock) : cache(kTableGuid, std::move(clock), 900000) {}
    SingleTableCache<ScanCacheShortEntry::kSize> cache;
};

DomainVerdictCache::DomainVerdictCache(std::function<int64_t()> clock)
    : impl_(std::make_unique<Impl>(std::move(clock))) {}
DomainVerdictCache::~DomainVerdictCache() = default;

void DomainVerdictCache::SetCacheFolder(std::u16string folder) {
    impl_->cache.folder.Set(std::move(folder));
}

ScanCacheShortEntry DomainVerdictCache::Lookup(std::u16string_view domain) {
    auto& table = impl_->cache.Begin();
    const std::optional<TextKey> key = HashCaseFoldedPath(domain);
    if (!key) return {};
    std::shared_lock<std::shared_mutex> lock(table.Mutex());
    const std::optional<uint32_t> slot = table.Find(*key);
    return slot ? ScanCacheShortEntry::Decode(table.Read(*slot)) : ScanCacheShortEntry{};
}

bool DomainVerdictCache::Update(std::u16string_view domain, int32_t databaseVersion) {
    const int64_t now = impl_->cache.Clock()();
    auto& table = impl_->cache.Begin();
    const std::optional<TextKey> key = HashCaseFoldedPath(domain);
    if (!key) return false;
    ScanCacheShortEntry fields;
    fields.code = CachedVerdictCode::Clean;
    fields.checkTime = now;
    fields.databaseVersion = databaseVersion;
    const auto bytes = fields.Encode();
    std::unique_lock<std::shared_mutex> lock(table.Mutex());
    const auto [slot, existed] = table.FindOrAllocate(*key);
    table.SetField(slot, kCodeOffset, &bytes[kCodeOffset], 1);
    table.SetField(slot, kCheckTimeOffset, &bytes[kCheckTimeOffset], 8);
    table.SetField(slot, kDomainVersionOffset, &bytes[kDomainVersionOffset], 4);
    return existed;
}

uint64_t DomainVerdictCache::SaveTables() {
    impl_->cache.folder.Require();
    return impl_->cache.Save(900000);
}

}  // namespace Velnor::Protection
