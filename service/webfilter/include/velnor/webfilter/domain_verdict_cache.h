// The domain verdict cache of web protection, one table with a fixed GUID and one file in the
// cache folder (velnor/verdictfiles/single_table_cache.h): the domains the engine's URL
// check found clean, with the time of the check and the database version (file
// 581cad4d-...-d3b3098557cf.vxc). Keys ignore letter case. An empty domain is never stored
// and never found; so is any domain when the engine's hash object is unavailable (the key
// is its MD5).
//
// Threading: any thread, any member, at once. Failures: every operation throws
// std::logic_error("Cache path should be set.") before SetCacheFolder; nothing else throws
// except std::bad_alloc. A damaged table file loads as an empty table, with a log line.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/com/guid.h"
#include "velnor/engine/engine_library.h"
#include "velnor/verdictfiles/verdict_record.h"

namespace Velnor::WebFilter {

// The 17-byte record of the domain cache (code Clean once written).
struct ScanCacheShortEntry : VerdictFiles::VerdictRecord<ScanCacheShortEntry, 17> {
    int64_t checkTime = 0;  // FILETIME of the last check that stored or confirmed it
    int32_t databaseVersion = 0;

    static constexpr std::tuple kFields{VerdictFiles::RecordField<ScanCacheShortEntry, int64_t>{
                                            5, 8, &ScanCacheShortEntry::checkTime},
                                        VerdictFiles::RecordField<ScanCacheShortEntry, int32_t>{
                                            13, 4, &ScanCacheShortEntry::databaseVersion}};
};

class DomainVerdictCache {
  public:
    static constexpr GUID kTableGuid = {0x581CAD4D, 0x476E, 0x42BC,
                                        {0x9A, 0xAD, 0xD3, 0xB3, 0x09, 0x85, 0x57, 0xCF}};

    // Keys are made with `engine`'s hash objects (it outlives the cache). clock: the current
    // UTC FILETIME (the system clock when empty).
    explicit DomainVerdictCache(Velnor::Engine::EngineLibrary& engine,
                                std::function<int64_t()> clock = {});
    ~DomainVerdictCache();
    DomainVerdictCache(const DomainVerdictCache&) = delete;
    DomainVerdictCache& operator=(const DomainVerdictCache&) = delete;

    void SetCacheFolder(std::u16string folder);

    // A domain's table key (the digest of its upper-cased text), for a caller that looks a
    // domain up and then updates it: making the key is most of the cost of either. Empty
    // for a domain that can have no key (empty, or no engine hash object); such a key finds
    // and stores nothing. Any thread; needs no cache folder.
    struct Key {
        std::optional<std::array<uint8_t, 32>> bytes;
    };
    Key KeyOf(std::u16string_view domain) const;
    // The same key for a domain of 8-bit code units, each a char widened to one UTF-16 code
    // unit (as the web filter hands names to the engine).
    Key KeyOf(std::string_view domain) const;

    // The domain's record; code None and databaseVersion 0 when it has none.
    ScanCacheShortEntry Lookup(std::u16string_view domain);
    ScanCacheShortEntry Lookup(const Key& key);
    // Records the domain as clean now under the given engine database version; true when
    // it had a record before.
    bool Update(std::u16string_view domain, int32_t databaseVersion);
    bool Update(const Key& key, int32_t databaseVersion);
    // Records each key as clean now under its version, under one hold of the table's lock
    // (a packet thread's clean answers of a batch, stored together).
    struct CleanKey {
        Key key;
        int32_t databaseVersion = 0;
    };
    void Update(std::span<const CleanKey> keys);
    // The periodic save: writes the table when it was not saved for 15 minutes. Runs at
    // the start of every Lookup and Update.
    uint64_t SaveTables();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Velnor::WebFilter
