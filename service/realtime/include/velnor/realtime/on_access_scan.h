// Real-time protection's side of the file judge (velnor/judging/file_judge.h): the verdict
// the real-time client sends the file filter for one file, and what follows it.
//
// A file the filter asks about is judged through the descriptor the filter handed over, by
// the name the opener saw (which decides nothing unless it reaches that very file here).
// The filter is told "clean" only for a clean or trusted verdict of the content's own (the
// engine's, the cloud's, or a record of them), "infected" for an infected one, and
// "unknown" for everything else: a file a name rule, an exclusion, a restore pin or the
// file-type setting let through, one not scanned, one waiting for the cloud. The filter
// keeps no mark for "unknown", so the next opener is judged again.
//
// A detection is reported as the real-time scan's once the filter has the verdict, on the
// real-time detection road (velnor/threats/real_time_detections.h): the threat actions by
// the suggested action, the detail row under the real-time ScanLogs row and its count, and
// the file's owner's clients told (and the refused opener, with the path alone). Its lines
// and row are counted against the opener, or the writer of a written file (the process's
// file-system user), else the file's owner. A suspicious file waits for the cloud ("being
// scanned" kept) when a cloud server is set.
//
// Threads: every member from any thread at once (the real-time workers, the cloud's thread).
// The engine wait is bounded.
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
#include "velnor/threats/real_time_detections.h"

namespace Velnor::Judging {
class HashVerdictCache;
}

namespace Velnor::Realtime {

struct OnAccessOptions {
    std::function<bool()> realTimeOn;
    // The cloud's verdicts on contents (outlives the scanner); null: none kept.
    Judging::HashVerdictCache* hashVerdicts = nullptr;
    // Whether a cloud server is set; asked at every judgement, so it must be cheap. Empty:
    // none. Without one, clean files are not hashed nor looked up.
    std::function<bool()> cloudServerSet;
    // Registers a suspicious file as waiting for the cloud and queues its check; false
    // when it was not queued. `file` settles the file's record when the answer comes.
    std::function<bool(const std::u16string& md5, const std::u16string& path, int64_t size,
                       std::shared_ptr<Judging::AwaitedFile> file)>
        awaitCloud;
};

class OnAccessScanner {
  public:
    // `judge` and `detections` outlive the scanner. The site is copied.
    OnAccessScanner(const Seams::ServiceSite& site, const Judging::FileJudge& judge,
                    Threats::RealTimeDetections& detections, OnAccessOptions options);
    ~OnAccessScanner();

    // The decision on one file the filter asks about: its verdict, and the recording of a
    // detection (or the registration of a wait for the cloud), left for after the filter
    // has the verdict.
    FileDecision Decide(const FileScanRequest& request);
    // A content the cloud called infected after its open: the real-time detection road
    // (detail row, the real-time count, the threat actions) for the detection's file.
    void ReportCloudDetection(const Velnor::Cloud::CloudDetection& detection);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Velnor::Realtime
