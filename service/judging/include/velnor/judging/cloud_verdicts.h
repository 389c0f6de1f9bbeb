// What the on-demand and the on-access scans read of the cloud's earlier verdicts on a
// content: its MD5, its code in the hash verdict cache and the name it gave an infected one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "velnor/database/service_database.h"
#include "velnor/judging/file_tests.h"
#include "velnor/judging/verdict_caches.h"
#include "velnor/engine/hash_algorithm.h"

namespace Velnor::Judging {

// The content's MD5: the engine's when it gave one, else read through fd (the scanned
// descriptor, with pread) by `engine`'s hash object for a file within the limits; empty when
// there is none.
inline std::u16string ContentMd5Of(Velnor::Engine::EngineLibrary& engine,
                                   const std::u16string& engineMd5, int fd, int64_t size,
                                   const SizeLimits& limits) {
    if (!engineMd5.empty()) return engineMd5;
    if (size <= 0 || !IsWithinSizeLimit(static_cast<uint64_t>(size), limits)) return {};
    return Velnor::Service::ComputeMd5OfOpenFile(engine, fd).value_or(u"");
}

// The cloud's verdict on the content; None without a cache, an MD5 or a record, and when
// the cache cannot be read (logged).
inline VerdictFiles::CachedVerdictCode CloudVerdictOf(
    HashVerdictCache* verdicts, const std::u16string& md5,
    const std::function<void(std::string_view)>& log) {
    if (verdicts == nullptr || md5.empty()) return VerdictFiles::CachedVerdictCode::None;
    try {
        return verdicts->Record(md5).code;
    } catch (const std::exception& error) {
        if (log) log(std::string("The hash verdicts cannot be read: ") + error.what());
        return VerdictFiles::CachedVerdictCode::None;
    }
}

// The name the cloud gave an infected content ("UnclassifiedMalware" when none is stored).
inline std::u16string CloudThreatNameOf(Database::ServiceDatabase& database,
                                        const std::u16string& md5) {
    try {
        std::u16string name = database.GetSuspiciousFileByHash(md5).MalwareName;
        if (!name.empty()) return name;
    } catch (const std::exception&) {
    }
    return u"UnclassifiedMalware";
}

}  // namespace Velnor::Judging
