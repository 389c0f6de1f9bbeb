// The scan task worker: runs every on-demand scan task (custom, removable-drive, quick and
// full, scheduled ones among them) on one of its threads, judging each file of its walk
// through the file judge (velnor/judging/file_judge.h), and reports it through the host's
// ScanReports: the task's scan log row and begin event, file begin and end events (other
// than detections at most one per 100 ms per task), detections with their scan log detail
// rows, progress, and one end. Each detection is handed to the threat actions, which
// quarantine or delete the file by the service's suggested action. Every second while tasks
// run, their counts and the moment go into their logs, so that a scan the service's death
// cuts short ends in its log when it was last known running, with what it had scanned then.
//
// Files the engine calls suspicious wait for the cloud (with the cloud scan type 2 also the
// eligible programs it calls clean, when a cloud server is set), within the cloud's hash
// size limit: they are checked by their MD5 in batches of five on the task's thread,
// samples the cloud asks for are uploaded from a thread of the worker, and whichever of the
// walk and the last verdict finishes last ends the task.
//
// Exclusions: a file whose path the user excluded, or that a restore pinned (its path
// holding its content), is counted as scanned and reported clean without the engine being
// asked, where the path the walk found reaches that very file; a detection whose content
// (engine MD5 and size) an administrator's row excludes is neither reported nor acted on,
// and a suspicious one is set aside. The product's own folders are not walked, nor their
// files scanned or counted.
//
// Detections inside archives: the file acted on is the outermost one on disk, the archive,
// once for all its infected members; each member is reported under its display name
// ("archive -> member") and its scan-log row names the archive. A quarantine Id is
// reported only for a file that was quarantined.
//
// Walks never follow links, skip FIFOs, sockets and devices, and open each file with
// O_NOFOLLOW|O_NONBLOCK before the engine reads it through that descriptor. A task whose
// owner is not root (an administrator's too, however it was started) sees only what its
// owner could read: its opens are made with the owner's file-system ids and groups, and its
// quick scan gathers the images of the owner's processes alone.
//
// Verdict caches: given the service's scan cache, each file is marked "being scanned" (by
// the state of the descriptor the worker opened) before its scan and gets its verdict's
// record after it as the judge keeps records (clean ones only for files nobody but root can
// write), so that real-time protection need not scan it again; given the hash verdict
// cache, the cloud's earlier verdicts on a content decide suspicious files (and clean ones,
// when a cloud server is set), and the cloud's answers are kept there. Every file is still
// scanned on demand, whatever its record says.
//
// Threads: each task runs on a thread of the pool from its start to its end; a paused task
// keeps its thread but gives its place up, and the pool takes on a thread for as long as
// it waits (see scan_turns.h). Submit from any thread; the destructor waits for running
// tasks (their pauses are released first).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velnor/cloud/cloud_host.h"
#include "velnor/judging/file_judge.h"
#include "velnor/seams/scan_worker.h"
#include "velnor/seams/service_site.h"

namespace Velnor::Judging {
class HashVerdictCache;
}

namespace Velnor::Threats {
class ThreatActions;
}

namespace Velnor::Scans {

struct ScanWorkerOptions {
    // The service's one file judge (velnor/judging/service_judge.h: the engine, the
    // exclusions, the settings and the scan cache), outliving the worker.
    const Judging::FileJudge* judge = nullptr;
    // Sub-queue threads.
    unsigned threads = 16;
    // Acts on each detection by the service's suggested action (quarantine, delete or
    // nothing); outlives the worker. Null: detections are only reported.
    Threats::ThreatActions* threatActions = nullptr;
    // The cloud service's addresses and limits, read for every check. Null, or no
    // hash-submission address: files whose verdict waits for the cloud are counted as
    // scanned with an error result (the next scan looks at them again).
    std::function<Velnor::Cloud::CloudSettings()> cloudSettings;
    // The cloud's verdicts on contents (the service judge's), outliving the worker; null:
    // the cloud's answers are not kept and clean contents are not looked up.
    Judging::HashVerdictCache* hashVerdicts = nullptr;
};

std::unique_ptr<Seams::ScanWorker> MakeScanTaskWorker(const Seams::ServiceSite& site,
                                                      Seams::ScanReports& reports,
                                                      ScanWorkerOptions options);

// One mounted volume of a known local kind for the full scan, each device once, with the
// used space from statvfs (State 1 when it answered, 3 when not).
std::vector<LogicalDriveInfo> EnumerateLocalVolumes();

// The quick scan's targets: the executable and the file-backed executable mappings of
// every process (of `owner`'s processes alone when given: those whose /proc entry the user
// owns), each text once, in process order; an image that was unlinked is named by its
// /proc/PID/map_files entry.
std::vector<std::u16string> CollectProcessImages(std::optional<uid_t> owner = std::nullopt);

}  // namespace Velnor::Scans
