// Real-time protection's side of the file judge (velnor/judging/file_judge.h): the verdict
// the real-time client sends the file filter for one file, the judgement of a running
// program's image, and the real-time detection road.
//
// A file the filter asks about is judged through the descriptor the filter handed over, by
// the name the opener saw (which decides nothing unless it reaches that very file here).
// The filter is told "clean" only for a clean or trusted verdict of the content's own (the
// engine's, the cloud's, or a record of them), "infected" for an infected one, and
// "unknown" for everything else: a file a name rule, an exclusion, a restore pin or the
// file-type setting let through, one not scanned, one waiting for the cloud. The filter
// keeps no mark for "unknown", so the next opener is judged again.
//
// A detection is reported as the real-time scan's once the filter has the verdict: a
// ScanLogDetails row under the real-time ScanLogs row, that row's infected count raised,
// the threat actions by the suggested action, and the file's owner's clients told (and the
// refused opener, with the path alone). A suspicious file waits for the cloud ("being
// scanned" kept) when a cloud server is set.
//
// The process-image scan judges the program's own image (/proc/PID/exe when the process is
// there), known threats only, before a process is ended for its file.
//
// Threads: every member from any thread at once (the real-time workers, the threat
// actions). The engine wait is bounded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velnor/cloud/cloud_host.h"
#include "velnor/judging/file_judge.h"
#include "velnor/realtime/file_filter_client.h"
#include "velnor/seams/service_site.h"

namespace Velnor::Protection {

class HashVerdictCache;
class ThreatActions;

struct OnAccessOptions {
    std::function<bool()> realTimeOn;
    ThreatActions* threatActions = nullptr;  // outlives the scanner; null: report only
    // The cloud's verdicts on contents (outlives the scanner); null: none kept.
    HashVerdictCache* hashVerdicts = nullptr;
    // Whether a cloud server is set; asked at every judgement, so it must be cheap. Empty:
    // none. Without one, clean files are not hashed nor looked up.
    std::function<bool()> cloudServerSet;
    // Registers a suspicious file as waiting for the cloud and queues its check; false
    // when it was not queued. `file` settles the file's record when the answer comes.
    std::function<bool(const std::u16string& md5, const std::u16string& path, int64_t size,
                       std::shared_ptr<AwaitedFile> file)>
        awaitCloud;
};

struct ProcessImageScanResult {
    int32_t code = 4;  // 4 not scanned, 1 clean or let be, 2 infected, 3 suspicious
    std::u16string path;
    std::u16string md5;
    std::u16string threatName;
};

class OnAccessScanner {
  public:
    // `judge` outlives the scanner. The site is copied.
    OnAccessScanner(const ServiceSite& site, const FileJudge& judge, OnAccessOptions options);
    ~OnAccessScanner();

    // The decision on one file the filter asks about: its verdict, and the recording of a
    // detection (or the registration of a wait for the cloud), left for after the filter
    // has the verdict.
    FileDecision Decide(const FileScanRequest& request);
    // Whether a running program's image is infected (a process is ended only for code 2).
    // `path` is the image's name as the process's /proc entry gives it.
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
