#include "velnor/webfilter/domain_verdict_cache.h"

#include <memory>
#include <mutex>
#include <optional>

#include "velnor/verdictfiles/single_table_cache.h"

namespace Velnor::WebFilter {

struct DomainVerdictCache::Impl {
    // Domains are added by the packet threads, one per new name a machine asks for; room
    // for a quarter of a million (about 2 MiB of index; the records' memory is taken as
    // they come) keeps a burst of new names from growing the table under its lock.
    static constexpr size_t kReserved = size_t{1} << 18;

    Impl(Velnor::Engine::EngineLibrary& engine, VerdictFiles::FileTimeClock clock)
        : cache(engine, kTableGuid, std::move(clock), 900000, kReserved) {}
    VerdictFiles::SingleTableCache<ScanCacheShortEntry::kSize> cache;
};

DomainVerdictCache::DomainVerdictCache(Velnor::Engine::EngineLibrary& engine,
                                       std::function<int64_t()> clock)
    : impl_(std::make_unique<Impl>(engine, std::move(clock))) {}
DomainVerdictCache::~DomainVerdictCache() = default;

void DomainVerdictCache::SetCacheFolder(std::u16string folder) {
    impl_->cache.folder.Set(std::move(folder));
}

DomainVerdictCache::Key DomainVerdictCache::KeyOf(std::u16string_view domain) const {
    return {VerdictFiles::HashCaseFoldedPath(impl_->cache.Engine(), domain)};
}

DomainVerdictCache::Key DomainVerdictCache::KeyOf(std::string_view domain) const {
    return {VerdictFiles::HashCaseFoldedBytes(impl_->cache.Engine(), domain)};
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
    fields.code = VerdictFiles::CachedVerdictCode::Clean;
    fields.checkTime = checkTime;
    fields.databaseVersion = databaseVersion;
    return fields;
}

}  // namespace

bool DomainVerdictCache::Update(const Key& key, int32_t databaseVersion) {
    // The time is read before the save and the locks.
    const ScanCacheShortEntry fields = CleanEntry(impl_->cache.Clock()(), databaseVersion);
    auto& table = impl_->cache.Begin();
    return impl_->cache.Write(table, key.bytes, fields);
}

void DomainVerdictCache::Update(std::span<const CleanKey> keys) {
    if (keys.empty()) return;
    const int64_t now = impl_->cache.Clock()();
    auto& table = impl_->cache.Begin();
    std::unique_lock<std::shared_mutex> lock(table.Mutex());
    for (const CleanKey& clean : keys)
        if (clean.key.bytes)
            impl_->cache.WriteLocked(table, *clean.key.bytes, CleanEntry(now, clean.databaseVersion));
}

uint64_t DomainVerdictCache::SaveTables() {
    impl_->cache.folder.Require();
    return impl_->cache.Save(900000);
}

}  // namespace Velnor::WebFilter
