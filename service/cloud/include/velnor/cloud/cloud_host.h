// What the cloud hash check, the sample upload and the analysis submission need of the
// service that runs them. The service implements CloudHost over its context (settings,
// database, pending cloud-check table, running tasks, verdict caches, threat actions, event
// broadcast); the cloud client calls it from the scan workers, the cloud-check queue
// thread, the sample-upload thread and the request-handling threads, at the same time, so
// implementations serialise what needs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "velnor/cloud/http_request.h"

namespace Velnor::Database {
class ServiceDatabase;
}

namespace Velnor::Cloud {

// The paths of one scan task whose contents share one MD5 and wait for the cloud's verdict.
struct PendingFile {
    std::u16string md5;  // hexadecimal; compared case-insensitively
    std::vector<std::u16string> paths;
    int64_t size = 0;    // bytes of the first file added under this MD5
};

// One batch of a hash check: the files, the task that found them and whether they come
// from on-access scanning (which never uploads samples).
struct CloudBatch {
    std::vector<PendingFile> files;
    int64_t taskId = 0;
    bool realTime = false;
};

// One file whose content the cloud could not judge by its hash.
struct SampleUploadEntry {
    std::u16string md5;
    std::u16string path;
    int64_t size = 0;
    int64_t taskId = 0;
};

// The task waiting for an MD5 and its paths; taskId 0 and no paths when none waits.
struct CloudScanEntry {
    int64_t taskId = 0;
    std::vector<std::u16string> paths;
};

// One waiting file settled by a verdict.
struct CloudFileResult {
    int64_t owner = 0;   // the task that waited for the file
    int64_t taskId = 0;  // the task of the batch or upload entry
    std::u16string path;
    std::u16string md5;
    std::u16string threatName;  // empty when clean
    int64_t size = 0;
    bool infected = false;
};

// A detection handed to the threat actions.
struct CloudDetection {
    int64_t taskId = 0;
    std::u16string quarantineId;  // empty unless the suggested action quarantines
    int64_t size = 0;
    std::u16string path;
    std::u16string reason;  // the threat name
    bool writeNow = true;
    std::u16string md5;
    int32_t processId = 0;
    bool terminate = false;
};

struct CloudSettings {
    std::string hashSubmissionUrl;  // complete HTTPS URL of the hash-submission endpoint
    std::string fileSubmissionUrl;  // complete HTTPS URL of the file-submission endpoint
    std::string analysisBaseUrl;    // the update server, "https://host[:port]", no trailing slash
    Kestrin::Net::TlsSettings tls;  // the CA file the servers' chains must lead to
    // Limits of every exchange; the total time-out is a sample upload's, which may need long.
    Kestrin::Net::TransferLimits transfer;
    // The total time-out of a hash check: it holds a scan thread, or the one real-time cloud
    // thread, so a slow cloud gives up soon and the files count as not judged.
    std::chrono::seconds hashCheckTimeout{10};
    uint64_t uploadLimitBytes = 0;  // the "cFM" setting in MiB, shifted left by 20
    // Contents larger than this ("cHM", MiB) are neither hashed for nor sent to the hash
    // check.
    int32_t hashLimitMb = 10;
    // "cScanType": 2 sends the MD5 of every eligible program to the hash check, clean ones
    // too; any other value only those the engine calls suspicious.
    int32_t scanType = 1;
    int32_t suggestedAction = 0;    // 0: detections are quarantined
    int64_t realTimeTaskId = 0;     // the task id of the real-time scan log
};

// The user who asked for an analysis: a file is sent only when these ids may read it.
struct PeerCredentials {
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::vector<uint32_t> groups;  // supplementary groups
};

class CloudHost {
  public:
    virtual ~CloudHost() = default;

    virtual CloudSettings Settings() = 0;
    // The main database: SuspiciousFiles and Analysis rows.
    virtual Database::ServiceDatabase& Database() = 0;

    // ---- The pending cloud-check table
    virtual CloudScanEntry FindCloudScanEntry(const std::u16string& md5) = 0;
    // Removes the first record of the MD5; ends its task when that was its last record and
    // the task's walk is over.
    virtual CloudScanEntry TakeCloudScanEntries(const std::u16string& md5) = 0;
    // The check of these files ended without verdicts: they are taken, counted and
    // reported as errors, and the task is ended or marked end-ready.
    virtual void CompleteCloudScan(const std::vector<PendingFile>& files, int64_t taskId) = 0;

    // ---- The running task (each a no-op when the task is not running)
    // count files left without a verdict: pending cloud files -= count, scanned += count.
    virtual void CountUnjudgedFiles(int64_t taskId, int64_t count) = 0;
    // One settled file: its task's counters and its (throttled) file event. Called for
    // every settled path, those of the real-time log's task too.
    virtual void CountCloudResult(const CloudFileResult& result) = 0;
    // When the task has no pending cloud files left: end it when its walk is over,
    // otherwise mark it end-ready.
    virtual void EndTaskWhenSettled(int64_t taskId) = 0;

    // ---- Verdict caches
    virtual void UpdateHashVerdict(const std::u16string& md5, uint8_t code) = 0;  // 3 or 4
    virtual void RemoveScanResult(const std::u16string& path) = 0;
    virtual void CacheCleanResult(const std::u16string& path) = 0;
    virtual void QueueSampleUpload(const SampleUploadEntry& entry) = 0;

    // ---- Real-time detections (batch of the real-time scan log)
    // The file-result event (type real-time, code infected) to clients.
    virtual void ReportRealTimeInfection(const CloudFileResult& result) = 0;
    // The threat actions (quarantine, or termination and deletion).
    virtual void HandleDetection(const CloudDetection& detection) = 0;
    // The real-time scan log's detail row and its scanned count.
    virtual void RecordRealTimeDetection(const CloudDetection& detection) = 0;

    // ---- Analysis: event 7 (AnalysisStatus) with (id, status) to every client
    virtual void SendAnalysisStatus(const std::u16string& id, int32_t status) = 0;
};

}  // namespace Velnor::Cloud
