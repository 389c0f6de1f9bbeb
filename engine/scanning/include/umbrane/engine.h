// The engine core: the four signature database sets and the file-type table, and the scan
// pipeline that turns a file, a memory block or a URL into a verdict.
//
// Initialize loads the sets once; afterwards the core is only read, so any number of
// threads may scan through one core at once (each scan owns its context; the sets guard
// their own caches). Initialize must not run while scans use the core. Scans return
// results by value; content that cannot be read gives a level-0 result, never an
// exception. Errors of the database readers propagate as exceptions.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "umbrane/archive_scan.h"
#include "umbrane/data/database.h"
#include "umbrane/file_type.h"
#include "umbrane/scan_context.h"
#include "umbrane/scan_result.h"

namespace Umbrane {

namespace detail {
class FileScanTaskImpl;
class FileScanObserver;
}  // namespace detail

// The answer of a URL lookup: the URL as given and the verdict (0 not parsable, 1 nothing
// found, 2 allow-listed, 3 to 8 a block record of type 2 to 7).
struct UrlLookupResult {
    std::u16string url;
    int32_t verdict = 0;
};

class Engine {
  public:
    // Whole-file hashing stops above 500 MiB; the trusted-content test above 2 GiB.
    static constexpr uint64_t kMaxFileHashSize = 524'288'000;
    static constexpr uint64_t kMaxTrustedContentSize = 2'147'483'648;
    static constexpr double kPackedThreshold = 6.7;

    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Opens gms.cdb, gbs.cdb and pes.cdb (required, in that order; the first failure
    // returns false, leaving the sets opened so far open and listed) and uas.cdb
    // (optional) in folder.
    bool Initialize(const std::u16string& folder);

    // Every scan stops early when its stop (may be null; it must outlive the call) says
    // so: a detection found by then stands, else the result is level 0 with the stop's
    // reason as its error (see ScanStop).
    ScanResult ScanFile(const std::u16string& path, uint32_t flags,
                        const ScanStop* stop = nullptr) const;
    // A regular file the caller opened and keeps open during the call (fd is never
    // closed, its offset never moved), of the length size by the caller's own status
    // call; results carry displayPath. Nothing is opened: every step, an archive's
    // extraction included, reads the descriptor.
    ScanResult ScanOpenFile(int fd, uint64_t size, const std::u16string& displayPath,
                            uint32_t flags, const ScanStop* stop = nullptr) const;
    // Reads the caller's bytes in place; they must stay alive during the call.
    ScanResult ScanMemory(const void* data, uint64_t size, uint32_t flags,
                          const ScanStop* stop = nullptr) const;
    // The pipeline for one content: type, type-specific checks, trusted content, MD5.
    ScanResult ScanContent(ScanContext& context) const;

    // A task that scans path (a file or a folder tree) on the threads that wait on it,
    // reporting each file to observer (may be null; owned by the task). The core must
    // outlive the task.
    std::shared_ptr<detail::FileScanTaskImpl> ScanFileAsync(
        const std::u16string& path, uint32_t flags,
        std::unique_ptr<detail::FileScanObserver> observer) const;
    // A URL lookup, answered on the calling thread before it returns: the future is ready.
    std::future<UrlLookupResult> ScanUrlAsync(const std::u16string& url) const;
    UrlLookupResult LookupUrl(const std::u16string& url) const;

    // Whether path lies in one of the engine's temporary extraction folders: never, as
    // archives are extracted into memory.
    bool IsTemporaryPath(const std::u16string& path) const;

    // The library, password and bounds of archive extraction; like Initialize, not while
    // scans use the core.
    void SetArchiveSettings(ArchiveScanSettings settings) {
        archiveSettings_ = std::move(settings);
    }

    size_t GetDatabaseCount() const noexcept { return databaseInfo_.size(); }
    // Throws std::out_of_range for an index outside the list.
    const Data::DatabaseInfo& GetDatabaseInfo(size_t index) const {
        return databaseInfo_.at(index);
    }
    const FileTypeTable& FileTypes() const noexcept { return fileTypes_; }

  private:
    // A file context: empty files are clean without a read, small ones read whole.
    ScanResult ScanFileContext(ScanContext& context) const;
    ScanResult ScanPortableExecutable(ScanContext& context) const;
    ScanResult ScanImage(ScanContext& context) const;
    ScanResult ScanOther(ScanContext& context) const;
    ScanResult ScanArchive(ScanContext& context, const GUID& format) const;
    ScanResult LookupSectionHashes(ScanContext& context) const;
    ScanResult LookupFileHash(ScanContext& context) const;
    bool IsTrustedContent(ScanContext& context) const;

    const uint64_t maxFileHashSize_ = kMaxFileHashSize;
    const uint64_t maxTrustedContentSize_ = kMaxTrustedContentSize;
    ArchiveScanSettings archiveSettings_;
    FileTypeTable fileTypes_;
    std::vector<Data::DatabaseInfo> databaseInfo_;
    Data::DatabaseSet gms_;
    Data::DatabaseSet gbs_;
    Data::DatabaseSet pes_;
    Data::DatabaseSet uas_;
};

}  // namespace Umbrane
