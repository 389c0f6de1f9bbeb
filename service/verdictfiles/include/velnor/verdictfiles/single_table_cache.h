// A verdict cache of one table: a table file with a fixed GUID in the cache folder, keyed by
// the text key of a text (an MD5 text, a domain), made and loaded on first use, saved by the
// operations that find it unsaved for long enough. The hash verdict cache and the domain
// verdict cache are each one.
//
// Threads: any member from any thread at once; Read and Write take the table's lock, the
// table is made under a lock of its own once and never replaced.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "velnor/verdictfiles/cache_folder.h"
#include "velnor/verdictfiles/cache_table.h"
#include "velnor/verdictfiles/text_key.h"

namespace Velnor::VerdictFiles {

// One table with a fixed GUID in the cache folder, made and loaded on first use, with the
// save that precedes each operation (looked for at most once a minute).
template <size_t R>
class SingleTableCache {
  public:
    using Table = ScanCacheFile<R, 32>;

    // reserve: records the table has room for from the start. Text keys are made with
    // `engine`'s hash objects; it outlives the cache.
    SingleTableCache(Velnor::Engine::EngineLibrary& engine, const GUID& guid, FileTimeClock clock,
                     int64_t saveAfterMs, size_t reserve = 0)
        : engine_(engine),
          guid_(guid),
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
    // The engine library the text keys are made with.
    Velnor::Engine::EngineLibrary& Engine() const { return engine_; }

    // The record of a text's key, decoded; the default record when there is none (or no
    // key can be made).
    template <class Entry>
    Entry Read(std::u16string_view text) {
        Table& table = Begin();
        return Read<Entry>(table, HashCaseFoldedPath(engine_, text));
    }

    template <class Entry>
    Entry Read(Table& table, const std::optional<TextKey>& key) {
        if (!key) return {};
        std::shared_lock<std::shared_mutex> lock(table.Mutex());
        const std::optional<uint32_t> slot = table.Find(*key);
        return slot ? Entry::Decode(table.Read(*slot)) : Entry{};
    }

    // Stores the record's code and fields (verdict_record.h) in the text's record, field by
    // field; whether the key existed. False, and nothing stored, when no key can be made.
    template <class Entry>
    bool Write(std::u16string_view text, const Entry& fields) {
        Table& table = Begin();
        return Write(table, HashCaseFoldedPath(engine_, text), fields);
    }

    template <class Entry>
    bool Write(Table& table, const std::optional<TextKey>& key, const Entry& fields) {
        if (!key) return false;
        std::unique_lock<std::shared_mutex> lock(table.Mutex());
        return WriteLocked(table, *key, fields);
    }

    // Write with the table's lock held by the caller.
    template <class Entry>
    static bool WriteLocked(Table& table, const TextKey& key, const Entry& fields) {
        const auto [slot, existed] = table.FindOrAllocate(key);
        table.Store(slot, fields);
        return existed;
    }

  private:
    static constexpr int64_t kPassTicks = 600000000;  // one minute

    Table* Loaded() { return made_.load(std::memory_order_acquire); }

    Velnor::Engine::EngineLibrary& engine_;
    const GUID guid_;
    const FileTimeClock clock_;
    const int64_t saveAfterMs_;
    const size_t reserve_;
    std::mutex mutex_;
    std::unique_ptr<Table> table_;      // made under mutex_, never replaced
    std::atomic<Table*> made_{nullptr};  // table_, once made
    std::atomic<int64_t> nextPass_{0};
};

}  // namespace Velnor::VerdictFiles
