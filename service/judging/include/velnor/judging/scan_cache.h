// The scan cache: per file, the verdict of its last scan and the engine database version
// that gave it, kept per volume in a table file of the cache folder, so that a repeated
// request for an unchanged file needs no new engine scan and a file whose scan is running
// is recognised as being scanned.
//
// A verdict belongs to a file as it was when the scan began: callers take a FileState (a
// stat of the file) before the scan, look it up, and store the verdict with that same
// state. A stored record answers a lookup only while the file's size, modification time
// and change time still equal the state it was stored with; any change of the file, its
// rewrite with the old modification time put back, or a chmod, is a miss.
//
// Files are told apart by inode on file systems with stable inodes (a new file on a reused
// inode is stamped with a later change time than any record stored before it, so the
// record does not answer for it), and by their path inside the file system elsewhere
// (FAT, exFAT, iso9660, network and FUSE mounts; upper-cased where the file system
// ignores case). Pseudo file systems (proc, sysfs...) are
// never cached. A file whose identity cannot be read gets no FileState, and nothing is ever
// stored or found for it.
//
// What is kept where: final verdicts (clean, infected, waiting for the cloud, trusted) go
// into the volume's table and its file; "being scanned" lives only in memory and expires
// after scanningLifetime (its end is told to whoever waits for it); "no verdict" is never
// stored (storing it removes the record).
//
// Saving: before each operation the tables not saved for 30 minutes are saved; SaveTables
// (false) saves every changed table (the service calls it when a scan task ends). Saves
// go through a synced temporary file and a rename; a damaged table file loads as an empty
// table, with a line in the service log.
//
// Threading: every member may be called from any thread at once. Lookups of different
// files run in parallel; a save blocks only the changes of its own table while it copies
// it. Failures: the operations throw std::logic_error("Cache path should be set.") before
// SetCacheFolder; nothing else throws except std::bad_alloc.
#pragma once

#include <sys/stat.h>

#include <array>
#include <chrono>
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

namespace Velnor::Volumes {
class MountTableWatch;
}

namespace Velnor::Judging {

// A scan-cache record: 41 bytes in the table file (docs/verdict-cache-files.md). The change
// time lives in the 16 reserved bytes; the rest of them stays zero.
struct ScanCacheEntry : VerdictFiles::VerdictRecord<ScanCacheEntry, 41> {
    int64_t lastWriteTime = 0;   // FILETIME of the file's modification time
    uint64_t size = 0;           // bytes
    int64_t changeTime = 0;      // FILETIME of the file's change time
    int32_t databaseVersion = 0;

    static constexpr std::tuple kFields{
        VerdictFiles::RecordField<ScanCacheEntry, int64_t>{5, 8, &ScanCacheEntry::lastWriteTime},
        VerdictFiles::RecordField<ScanCacheEntry, uint64_t>{13, 8, &ScanCacheEntry::size},
        VerdictFiles::RecordField<ScanCacheEntry, int64_t>{21, 16, &ScanCacheEntry::changeTime},
        VerdictFiles::RecordField<ScanCacheEntry, int32_t>{37, 4,
                                                           &ScanCacheEntry::databaseVersion}};
};

// What a stat of the file tells, taken before its scan; where its record lives.
struct FileState {
    uint64_t device = 0;        // st_dev
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t lastWriteTime = 0;  // FILETIME
    int64_t changeTime = 0;     // FILETIME
    bool directory = false;
    // The change time lies far enough behind the stat that a later change cannot carry
    // the same time stamp; a verdict for a state that has not settled is not stored.
    bool settled = false;

    // The record's place (set by ScanCache::Snapshot; opaque to callers).
    GUID volume{};
    uint8_t keyKind = 0;
    std::array<uint8_t, 32> key{};
};

class ScanCache {
  public:
    // The keys of files by path are made with `engine`'s hash objects (it outlives the
    // cache). clock gives the current UTC time as a FILETIME for record stamps and save ages
    // (the system clock when empty). scanningLifetime bounds how long "being scanned" holds.
    // mountTable: the process's watch of its mount table, after whose changes the volumes
    // are looked up again; null: a watch of its own.
    static constexpr std::chrono::seconds kScanningLifetime{300};
    explicit ScanCache(
        Velnor::Engine::EngineLibrary& engine, std::function<int64_t()> clock = {},
        std::chrono::seconds scanningLifetime = kScanningLifetime,
        std::shared_ptr<const Velnor::Volumes::MountTableWatch> mountTable = nullptr);
    ~ScanCache();
    ScanCache(const ScanCache&) = delete;
    ScanCache& operator=(const ScanCache&) = delete;

    // The folder of the table files (native path); set once at start-up.
    void SetCacheFolder(std::u16string folder);
    // Throws std::logic_error("Cache path should be set.") when no folder is set;
    // otherwise creates it (0700) when missing.
    void EnsureCacheDirectory();

    // The state of a regular file or folder by path (native, or the device or volume-GUID
    // form), or by a descriptor open on it (e.g. a file-access event's). Nothing when it
    // cannot be stat'ed, is neither file nor folder, lies on a file system that is not
    // cached, or its key cannot be made. Symbolic links are followed, as an open would.
    std::optional<FileState> Snapshot(std::u16string_view path);
    std::optional<FileState> Snapshot(int fd);
    // The same for a descriptor whose status the caller has taken (with the fields of
    // StatDescriptor), so that the file is not asked twice; takenAt is the FILETIME read
    // just before that status call.
    std::optional<FileState> Snapshot(int fd, const struct statx& taken, int64_t takenAt);

    // The file's record when it still describes the file; otherwise a default record
    // (code None, databaseVersion 0). "Being scanned" is answered while it holds.
    ScanCacheEntry Lookup(const FileState& file);
    // Stores the verdict for the file as it was in `file`; true when its key had a record
    // (or a running scan) before: the file's own, or on a reused inode the deleted file's.
    // BeingScanned marks it in memory; None and ScannedNoVerdict store nothing and remove
    // what was there; a final verdict for a state that has not settled is not stored either.
    bool Add(const FileState& file, VerdictFiles::CachedVerdictCode code, int32_t databaseVersion);
    // Removes the record and any running-scan mark; true when there was either.
    bool Remove(const FileState& file);
    // Waits at most `limit` while the file's record says "being scanned", and gives the
    // record as Lookup then does (the scan's verdict, or "being scanned" still when the time
    // ran out). A scan that ends (its verdict stored, or its mark taken away) wakes its
    // waiters at once: nobody looks again on a clock.
    ScanCacheEntry WaitWhileBeingScanned(const FileState& file, std::chrono::milliseconds limit);

    // The same by path, taking the state now.
    ScanCacheEntry Lookup(std::u16string_view path);
    bool Add(std::u16string_view path, VerdictFiles::CachedVerdictCode code,
             int32_t databaseVersion);
    bool Remove(std::u16string_view path);

    // Saves the tables (all of them, or only those not saved for 30 minutes); the number
    // of records written that had changed.
    uint64_t SaveTables(bool staleOnly);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Velnor::Judging
