#include "velnor/judging/verdict_caches.h"

#include <memory>
#include <mutex>
#include <optional>

#include "velnor/verdictfiles/single_table_cache.h"

namespace Velnor::Judging {

// ---- hash verdicts ----

struct HashVerdictCache::Impl {
    Impl(Velnor::Engine::EngineLibrary& engine, VerdictFiles::FileTimeClock clock)
        : cache(engine, kTableGuid, std::move(clock), 1800000) {}
    VerdictFiles::SingleTableCache<ScanCacheStamp::kSize> cache;
};

HashVerdictCache::HashVerdictCache(Velnor::Engine::EngineLibrary& engine,
                                   std::function<int64_t()> clock)
    : impl_(std::make_unique<Impl>(engine, std::move(clock))) {}
HashVerdictCache::~HashVerdictCache() = default;

void HashVerdictCache::SetCacheFolder(std::u16string folder) {
    impl_->cache.folder.Set(std::move(folder));
}

ScanCacheStamp HashVerdictCache::Record(std::u16string_view md5) {
    return impl_->cache.Read<ScanCacheStamp>(md5);
}

bool HashVerdictCache::Update(std::u16string_view md5, VerdictFiles::CachedVerdictCode code) {
    if (code != VerdictFiles::CachedVerdictCode::Clean &&
        code != VerdictFiles::CachedVerdictCode::Infected &&
        code != VerdictFiles::CachedVerdictCode::Trusted) {
        impl_->cache.Begin();
        return false;
    }
    ScanCacheStamp verdict;
    verdict.code = code;
    return impl_->cache.Write(md5, verdict);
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

}  // namespace Velnor::Judging
