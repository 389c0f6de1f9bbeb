// What a scan task tells, through the host's ScanReports: its scan log row and begin event,
// the file begin and end events of its files (other than detections at most one per 100 ms
// per task), progress, each detection with the action on its file and its scan log detail
// row, and one end. A file's result tells the task's progress with that file done; the
// last result held back by the interval is told at the end, with the task's final progress
// (the whole, unless the task was stopped), so that a window shows the task complete before
// it ends.
//
// Detections inside archives: the file acted on is the outermost one on disk, the archive,
// once for all its infected members; each member is reported under its display name
// ("archive -> member") and its detail row names the archive. A quarantine Id is reported
// only for a file that was quarantined. A task of a user other than root acts only where
// that user could act itself.
//
// Threads: any member from any thread (the walk's, the cloud's).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "velnor/judging/file_judge.h"
#include "velnor/seams/scan_worker.h"
#include "velnor/seams/service_site.h"
#include "velnor/threats/threat_actions.h"
#include "task_run.h"

namespace Velnor::Scans {

// The code with which one file result is reported.
enum FileResultCode : int32_t {
    kResultNothing = 0,
    kResultClean = 1,
    kResultInfected = 2,
    kResultSuspicious = 3,
    kResultError = 4,
    kResultWhitelisted = 5,
};

// The file on disk a detection was acted on and what was done to it.
struct Detection {
    std::u16string file;
    Threats::ActionTaken action = Threats::ActionTaken::None;
    std::u16string quarantineId;  // set only when the file was quarantined
};

// One file result to tell.
struct FileResult {
    int32_t code = kResultNothing;
    std::u16string path;
    std::u16string threat;
    int64_t scanned = 0;   // the task's counts with this file
    int64_t infected = 0;
    std::u16string md5;
    int32_t engineStatus = 0;
    int64_t size = 0;
};

class TaskReporter {
  public:
    // `actions` outlives the reporter; null: detections are only reported.
    TaskReporter(const Seams::ServiceSite& site, Seams::ScanReports& reports,
                 Threats::ThreatActions* actions);

    // The task's scan log row and its begin event.
    void Begin(TaskRun& run);
    // The task's end, told once, with how it ended (ScanEndState): false when another
    // caller (a stop request) ended it.
    bool End(TaskRun& run, ScanEndState state);
    // The progress values and the file under way; the file's begin event when one is due.
    void Scanning(TaskRun& run, const std::u16string& path, int64_t progress);
    // What the judge found of one file of the walk (not one waiting for the cloud).
    void Judged(TaskRun& run, const Judging::JudgedFile& file, const Judging::Judgement& judgement,
                int32_t suggestedAction, int64_t progress);
    // A file's result told now when the task's interval allows an event (a detection always),
    // else held until the task's end in case no other is told after it.
    void Tell(TaskRun& run, int64_t progress, const FileResult& result, int32_t suggestedAction, int judged = -1);
    // One file result: its console line when it is not clean, for a detection the action on
    // its file (unless `acted` tells what was done already) and its detail row, and the
    // file-end event. judged: the descriptor the engine read, while it is open (-1: none).
    void Result(TaskRun& run, int64_t progress, const FileResult& result, int32_t suggestedAction,
                const Detection* acted = nullptr, int judged = -1);
    // Acts on the file on disk that holds a detection by the suggested action.
    Detection Act(const TaskRun& run, const std::u16string& file, const std::u16string& reason,
                  const std::u16string& md5, int64_t size, int32_t suggestedAction, int judged);

    void Log(const TaskRun& run, const std::string& what) const;

  private:
    struct Held {
        FileResult result;
        int32_t suggestedAction = 0;
    };

    Seams::ServiceSite site_;
    Seams::ScanReports& reports_;
    Threats::ThreatActions* actions_;
    // The last result of each running task held back by the interval.
    std::mutex heldLock_;
    std::unordered_map<uint64_t, Held> held_;
};

}  // namespace Velnor::Scans
