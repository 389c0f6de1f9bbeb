// The hash verdict cache beside the scan cache, one table with a fixed GUID and one file in
// the cache folder (velnor/verdictfiles/single_table_cache.h): the cloud's verdict on a
// content, keyed by its MD5 text, so that a hash the cloud has judged is not sent again
// (file 231df7e0-...-66f67e8b0f51.vxc). Keys ignore letter case. An empty MD5 text is never
// stored and never found; so is any text when the engine's hash object is unavailable (the
// key is its MD5).
//
// Threading: any thread, any member, at once. Failures: every operation throws
// std::logic_error("Cache path should be set.") before SetCacheFolder; nothing else throws
// except std::bad_alloc. A damaged table file loads as an empty table, with a log line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/com/guid.h"
#include "velnor/engine/engine_library.h"
#include "velnor/verdictfiles/verdict_record.h"

namespace Velnor::Judging {

// The 5-byte record of the hash cache: the head alone (code Clean, Infected or Trusted).
struct ScanCacheStamp : VerdictFiles::VerdictRecord<ScanCacheStamp, 5> {
    static constexpr std::tuple<> kFields{};
};

class HashVerdictCache {
  public:
    static constexpr GUID kTableGuid = {0x231DF7E0, 0x5BCF, 0x4FB9,
                                        {0x80, 0x8E, 0x66, 0xF6, 0x7E, 0x8B, 0x0F, 0x51}};

    // Keys are made with `engine`'s hash objects (it outlives the cache). clock: the current
    // UTC FILETIME (the system clock when empty).
    explicit HashVerdictCache(Velnor::Engine::EngineLibrary& engine,
                              std::function<int64_t()> clock = {});
    ~HashVerdictCache();
    HashVerdictCache(const HashVerdictCache&) = delete;
    HashVerdictCache& operator=(const HashVerdictCache&) = delete;

    void SetCacheFolder(std::u16string folder);

    // The record of the hash; code None when it has none.
    ScanCacheStamp Record(std::u16string_view md5);
    // Stores the cloud's verdict (Clean, Infected or Trusted; other codes store nothing);
    // true when the hash had a record before.
    bool Update(std::u16string_view md5, VerdictFiles::CachedVerdictCode code);
    // Empties the table and writes the empty table at once, so cleared verdicts do not
    // come back after a restart.
    void Clear();
    // Saves the table (only when it was not saved for 30 minutes, with staleOnly); the
    // number of changed records written.
    uint64_t SaveTables(bool staleOnly);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Velnor::Judging
