// The on-access scan decision: the verdict the real-time client sends the file filter for
// one file, from the scan cache when it holds a verdict of the current signature set, else
// from an engine scan of the descriptor the filter handed over (known threats and the
// suspicious-file heuristics, no archive descent). A detection is reported as the
// real-time scan's: a ScanLogDetails row under the real-time ScanLogs row, that row's
// infected count raised, and the threat actions by the suggested action.
//
// The cloud: a clean content the cloud called infected is infected; a suspicious one takes
// the cloud's remembered verdict, or waits for the cloud (verdict unknown, "being scanned"
// kept until the answer) when a cloud server is set.
//
// Files real-time scanning never scans are answered clean without a scan: the service's
// own data, files over the size limit, files of a type the settings leave out, excluded
// paths.
//
// The process-image scan is the same scan for a running program's image, known threats
// only, asked before a process is ended for its file.
//
// Threads: every member from any thread at once (the real-time workers, the threat
// actions). The engine wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fsfilter/protocol.h"
#include "velnor/protection/exclusions.h"
#include "velnor/protection/file_filter_client.h"
#include "velnor/protection/file_tests.h"
#include "velnor/protection/timing_logs.h"
#include "velnor/cloud/cloud_host.h"
#include "velnor/protection/scan_cache.h"
#include "velnor/protection/verdict_caches.h"
#include "velnor/seams/service_site.h"

namespace Umbrane {
struct IUmbrane;
}

namespace Velnor::Protection {

class ThreatActions;

// Result of an on-access scan.
enum class OnAccessResult : int32_t {
    NoResult = 0,    // unclear outcome, an excluded detection
    Clean = 1,       // clean, or not to be scanned
    Infected = 2,
    Suspicious = 3,
    NotScanned = 4,  // no engine, the file is being scanned by another request, no verdict
    Trusted = 5,
};
// The verdict the filter is sent for a result.
fsfilter::Verdict VerdictOf(OnAccessResult result);

struct OnAccessOptions {
    std::function<std::shared_ptr<Umbrane::IUmbrane>()> engine;  // null: none loaded
    std::function<int32_t()> databaseVersion;
    std::function<bool()> realTimeOn;
    // The user's exclusions, by path before a scan and by content for a detection; null:
    // nothing is excluded.
    std::shared_ptr<const ExclusionList> exclusions;
    // Largest file scanned, in KB (0: no limit).
    std::function<int64_t()> maxFileSizeKb;
    // The settings' file types to scan (see IsTypeToScan): a file of another type is
    // answered clean unscanned. Null or empty: every file.
    std::function<FileTypeList()> fileTypes;
    // The cloud's hash size limit in MiB (10 when empty): a larger content is not hashed
    // for the cloud.
    std::function<int32_t()> cloudHashLimitMb;
    // The timing log of each scan (none when null).
    std::shared_ptr<const TimingLogs> timing;
    std::function<int32_t()> suggestedAction;
    ThreatActions* threatActions = nullptr;  // outlives the scanner; null: report only
    // The cloud's verdicts on contents (outlives the scanner); null: none kept.
    HashVerdictCache* hashVerdicts = nullptr;
    // Whether a cloud server is set; asked after every clean scan, so it must be cheap.
    // Empty: none. Without one, clean files are not hashed nor looked up.
    std::function<bool()> cloudServerSet;
    // Whether suspicious files go to the cloud (the suspicious-scan switch).
    std::function<bool()> cloudScanning;
    // Registers a suspicious file as waiting for the cloud and queues its check; false
    // when it was not queued.
    std::function<bool(const std::u16string& md5, const std::u16string& path, int64_t size)>
        awaitCloud;
    // How often and how long a request polls a file another request is scanning.
    int beingScannedPolls = 20;
    std::chrono::milliseconds beingScannedPause{50};
    std::chrono::milliseconds engineWait{std::chrono::minutes(5)};
};

struct ProcessImageScanResult {
    int32_t code = 4;  // 4 not scanned, 1 clean or skipped, 2 infected, 3 suspicious, 0 none
    std::u16string path;
    std::u16string md5;
    std::u16string threatName;
};

class OnAccessScanner {
  public:
    // `cache` outlives the scanner. The site is copied.
    OnAccessScanner(const ServiceSite& site, ScanCache& cache, OnAccessOptions options);
    ~OnAccessScanner();

    // The decision on one file the filter asks about: its verdict, and the recording of a
    // detection, left for after the filter has the verdict.
    FileDecision Decide(const FileScanRequest& request);
    // The remembered verdict of a file in the state `state` (a synthetic clean record for
    // files real-time scanning never scans; code None when nothing is known).
    ScanCacheEntry LookupScanCache(const std::u16string& path, const std::optional<FileState>& state);
    // Scans the file open on `fd` (named `path` in reports) for the process; `written`: the
    // file was closed after a write (nothing is refused then), else it is being opened. A
    // detection is logged and reported (and a suspicious file registered as waiting for the
    // cloud) before the return, or left in *report when that is given.
    OnAccessResult ScanFileOnAccess(int fd, const std::u16string& path, uint32_t processId,
                                    const std::optional<FileState>& state, bool written = false,
                                    std::function<void()>* report = nullptr);
    // Whether a running program's image is infected (a process is ended only for code 2).
    ProcessImageScanResult ScanProcessImage(const std::u16string& path, uint32_t processId);
    // The same for an image open on `fd` (borrowed), named `path` in reports. `named`: the
    // path names that very file here, so rules by name and the threat actions apply; else
    // the content alone is judged and a detection only recorded and told. A detection is
    // reported before the return, or left in *report when that is given.
    ProcessImageScanResult ScanProcessImage(int fd, const std::u16string& path, uint32_t processId,
                                            bool named, std::function<void()>* report);
    // A content the cloud called infected after its open: the real-time detection road
    // (detail row, the real-time count, the threat actions) for the detection's file.
    void ReportCloudDetection(const Velnor::Cloud::CloudDetection& detection);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Velnor::Protection
