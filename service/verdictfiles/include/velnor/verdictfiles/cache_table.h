// ScanCacheFile<R,K>: the one table type of the three verdict caches. Fixed-size records
// (each starting with the head of verdict_record.h) addressed by slot, an index from a
// K-byte key to the slot, a first-in first-out queue of free slots, and a ".vxc" file that
// mirrors the table (table_file.h).
//
// Locking: the table's Mutex() guards the records, the index and the free queue; callers
// hold it shared for Find/Read and exclusively for everything that changes the table. Save
// and Load take what they need themselves and must be called without it. Records are
// copied out under the lock; no reference into the table is used after it is released.
//
// Saving: Save writes the whole table through a temporary file that is synced and renamed,
// so a crash leaves the old file or the new one. A save that fails keeps its records
// marked unsaved and logs the reason; its time still counts as the last save, so a broken
// disk is tried again at the next interval rather than by every operation.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/com/guid.h"
#include "velnor/verdictfiles/file_time.h"
#include "velnor/verdictfiles/table_file.h"
#include "velnor/verdictfiles/verdict_record.h"

namespace Velnor::VerdictFiles {

// "<folder>/<guid>.vxc", the GUID as 36 lower-case characters.
std::string GetTableFileName(const std::string& folder, const GUID& guid);

// Writes a warning line to the service's log.
void LogCacheProblem(const std::string& text);

// The largest table file a load reads (an N of many millions of records).
inline constexpr uint64_t kMaxTableFileBytes = uint64_t{2} << 30;

template <size_t K>
struct KeyHash {
    size_t operator()(const std::array<uint8_t, K>& key) const noexcept {
        uint64_t h = 0xcbf29ce484222325ull;
        for (uint8_t b : key) {
            h ^= b;
            h *= 0x100000001b3ull;
        }
        return static_cast<size_t>(h ^ (h >> 32));
    }
};

template <size_t R, size_t K>
class ScanCacheFile {
  public:
    using Key = std::array<uint8_t, K>;
    using Record = std::array<uint8_t, R>;

    ScanCacheFile(std::string filePath, const GUID& guid, FileTimeClock clock)
        : path_(std::move(filePath)), guid_(guid), clock_(std::move(clock)) {}
    ScanCacheFile(const ScanCacheFile&) = delete;
    ScanCacheFile& operator=(const ScanCacheFile&) = delete;

    std::shared_mutex& Mutex() const { return mutex_; }
    const std::string& Path() const { return path_; }
    const GUID& Guid() const { return guid_; }

    // ---- with Mutex() held (shared suffices for the const ones) ----

    std::optional<uint32_t> Find(const Key& key) const {
        auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        return it->second;
    }

    const Record& Read(uint32_t slot) const { return records_[slot]; }

    // The key's slot and whether it existed. A new key takes the oldest free slot (whose
    // bytes stay until the caller's setters change them) or a new default record.
    std::pair<uint32_t, bool> FindOrAllocate(const Key& key) {
        auto it = index_.find(key);
        if (it != index_.end()) return {it->second, true};
        uint32_t slot;
        if (!free_.empty()) {
            slot = free_.front();
            free_.pop_front();
        } else {
            slot = static_cast<uint32_t>(records_.size());
            Record fresh{};
            VerdictRecordHead::PutStamp(fresh, StampOf(clock_()));
            records_.push_back(fresh);
            saved_.push_back(0);
        }
        index_.emplace(key, slot);
        dirty_ = true;
        return {slot, false};
    }

    // False when the key is missing; otherwise its slot joins the back of the free queue.
    bool Erase(const Key& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return false;
        free_.push_back(it->second);
        index_.erase(it);
        dirty_ = true;
        return true;
    }

    // Makes room for count records and keys at once, so that a table filling up to there
    // never grows (copies its records, rehashes its index) under the lock.
    void Reserve(size_t count) {
        records_.reserve(count);
        saved_.reserve(count);
        index_.reserve(count);
    }

    // Empties the table; the last save time stays.
    void Clear() {
        index_.clear();
        free_.clear();
        records_.clear();
        saved_.clear();
        dirty_ = true;
    }

    // Stores size bytes at offset of the slot's record when they differ from what is
    // there; a change marks the record unsaved and restamps it. True when it changed.
    bool SetField(uint32_t slot, size_t offset, const void* data, size_t size) {
        Record& record = records_[slot];
        if (std::memcmp(record.data() + offset, data, size) == 0) return false;
        std::memcpy(record.data() + offset, data, size);
        saved_[slot] = 0;
        VerdictRecordHead::PutStamp(record, StampOf(clock_()));
        dirty_ = true;
        return true;
    }

    // Stores the fields of `entry` that its record keeps (Entry::StoredRanges) at the slot,
    // each as SetField does.
    template <class Entry>
    void Store(uint32_t slot, const Entry& entry) {
        const auto bytes = entry.Encode();
        for (const auto& [offset, size] : Entry::StoredRanges()) SetField(slot, offset, &bytes[offset], size);
    }

    bool IsSaved(uint32_t slot) const { return saved_[slot] != 0; }
    size_t LiveCount() const { return index_.size(); }
    size_t SlotCount() const { return records_.size(); }
    size_t FreeCount() const { return free_.size(); }
    std::vector<uint32_t> FreeQueue() const { return {free_.begin(), free_.end()}; }

    // ---- taking the locks themselves ----

    // Milliseconds since the last save (clamped as the caches' save rules expect).
    int64_t AgeMilliseconds() const {
        std::lock_guard<std::mutex> lock(saveMutex_);
        return AgeLocked();
    }

    // Writes the table when olderThanMs is empty or the last save is older than that many
    // milliseconds. Returns the number of records that had changed since they were last
    // written or read; nothing (0) when it was not due or failed.
    uint64_t Save(std::optional<int64_t> olderThanMs = std::nullopt) {
        std::lock_guard<std::mutex> saving(saveMutex_);
        if (olderThanMs && AgeLocked() <= *olderThanMs) return 0;
        TableFile::Contents contents;
        std::vector<uint32_t> written;
        bool dirty;
        {
            std::unique_lock<std::shared_mutex> lock(mutex_);
            dirty = dirty_;
            if (dirty) {
                contents.slots = static_cast<uint32_t>(records_.size());
                contents.records.resize(records_.size() * R);
                for (size_t i = 0; i < records_.size(); ++i) {
                    std::memcpy(contents.records.data() + i * R, records_[i].data(), R);
                    if (!saved_[i]) {
                        written.push_back(static_cast<uint32_t>(i));
                        saved_[i] = 1;
                    }
                }
                // The index is written in slot order, so equal tables give equal files.
                std::vector<std::pair<uint32_t, const Key*>> live;
                live.reserve(index_.size());
                for (const auto& [key, slot] : index_) live.emplace_back(slot, &key);
                std::sort(live.begin(), live.end());
                contents.keys.reserve(live.size() * K);
                contents.keySlots.reserve(live.size());
                for (const auto& [slot, key] : live) {
                    contents.keys.insert(contents.keys.end(), key->begin(), key->end());
                    contents.keySlots.push_back(slot);
                }
                contents.freeSlots.assign(free_.begin(), free_.end());
                dirty_ = false;
            }
        }
        lastSave_ = clock_();
        if (!dirty) return 0;  // the file already holds exactly this table
        std::string error;
        if (!TableFile::WriteAtomically(
                path_, TableFile::Encode(guid_, R, K, contents), error)) {
            LogCacheProblem("Cache table " + path_ + " could not be saved (" + error +
                            "); its changes are kept for the next save.");
            std::unique_lock<std::shared_mutex> lock(mutex_);
            for (uint32_t slot : written) {
                if (slot < saved_.size()) saved_[slot] = 0;
            }
            dirty_ = true;
            return 0;
        }
        return written.size();
    }

    // Replaces the table with its file. False, and an empty table, when the file is
    // missing or damaged; a damaged file is logged and will be overwritten by the next
    // save.
    bool Load() {
        std::lock_guard<std::mutex> saving(saveMutex_);
        std::unique_lock<std::shared_mutex> lock(mutex_);
        Clear();
        dirty_ = false;
        std::vector<uint8_t> bytes;
        std::string error;
        if (!TableFile::ReadWhole(path_, kMaxTableFileBytes, bytes, error)) {
            if (!error.empty()) Damaged(error);
            return false;
        }
        if (!LoadLocked(bytes, error)) {
            Damaged(error);
            return false;
        }
        return true;
    }

    // Replaces the table with the bytes of a table file, without a log line; false with the
    // reason, and an empty table, when they are damaged.
    bool LoadBytes(std::span<const uint8_t> bytes, std::string& error) {
        std::lock_guard<std::mutex> saving(saveMutex_);
        std::unique_lock<std::shared_mutex> lock(mutex_);
        return LoadLocked(bytes, error);
    }

  private:
    bool LoadLocked(std::span<const uint8_t> bytes, std::string& error) {
        Clear();
        dirty_ = false;
        TableFile::Contents contents;
        if (!TableFile::Decode(bytes, guid_, R, K, contents, error)) {
            Clear();
            return false;
        }
        records_.resize(contents.slots);
        saved_.assign(contents.slots, 1);
        for (size_t i = 0; i < contents.slots; ++i) {
            std::memcpy(records_[i].data(), contents.records.data() + i * R, R);
        }
        index_.reserve(contents.keySlots.size());
        for (size_t i = 0; i < contents.keySlots.size(); ++i) {
            Key key;
            std::memcpy(key.data(), contents.keys.data() + i * K, K);
            if (!index_.emplace(key, contents.keySlots[i]).second) {
                Clear();
                error = "a key listed twice";
                return false;
            }
        }
        free_.assign(contents.freeSlots.begin(), contents.freeSlots.end());
        dirty_ = false;
        return true;
    }

    int64_t AgeLocked() const {
        constexpr int64_t kLimit = 922337203685477;
        const int64_t age = (clock_() - lastSave_) / 10000;
        return age < -kLimit ? -kLimit : age > kLimit ? kLimit : age;
    }

    void Damaged(const std::string& reason) {
        LogCacheProblem("Cache table " + path_ + " is damaged (" + reason +
                        "); the table starts empty.");
        dirty_ = true;  // the next save replaces the damaged file
    }

    const std::string path_;
    const GUID guid_;
    const FileTimeClock clock_;
    mutable std::shared_mutex mutex_;
    mutable std::mutex saveMutex_;  // one save or load at a time; taken before mutex_
    std::vector<Record> records_;
    std::vector<uint8_t> saved_;
    std::unordered_map<Key, uint32_t, KeyHash<K>> index_;
    std::deque<uint32_t> free_;
    bool dirty_ = false;
    int64_t lastSave_ = 0;  // guarded by saveMutex_
};

}  // namespace Velnor::VerdictFiles
