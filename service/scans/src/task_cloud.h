// The scan tasks' side of the cloud: files the judge sent to the cloud are checked by their
// MD5 in batches of five on the task's thread, samples the cloud asks for are uploaded from
// a thread of this object, and each verdict settles the file in the task that waits for it
// (counted, reported, acted on) and its record through what the judge left for it. Without
// a cloud server a batch completes through the check's failure path: every file counted
// and reported as an error, so that the next scan looks at it again.
//
// Whichever of the walk and the last verdict finishes last ends the task (`end`).
//
// Threads: Await and SendBatch on the task's walk thread; the rest from any thread. The
// destructor settles the samples not yet sent through the failure path.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "velnor/cloud/cloud_host.h"
#include "velnor/judging/awaited_files.h"
#include "velnor/judging/file_judge.h"
#include "velnor/judging/pending_cloud_checks.h"
#include "velnor/judging/verdict_caches.h"
#include "velnor/seams/service_site.h"
#include "task_reports.h"
#include "task_run.h"

namespace Velnor::Scans {

struct TaskCloudOptions {
    // The cloud service's addresses and limits, read for every check; null: no cloud.
    std::function<Velnor::Cloud::CloudSettings()> settings;
    Judging::HashVerdictCache* hashVerdicts = nullptr;  // null: answers are not kept
    // Ends a task whose walk is over and whose last file is settled.
    std::function<void(TaskRun&)> end;
};

class TaskCloud final : private Velnor::Cloud::CloudHost {
  public:
    TaskCloud(const Seams::ServiceSite& site, TaskRuns& runs, TaskReporter& reporter,
              TaskCloudOptions options);
    ~TaskCloud() override;
    TaskCloud(const TaskCloud&) = delete;
    TaskCloud& operator=(const TaskCloud&) = delete;

    // Whether a cloud server is set.
    bool ServerSet();
    // A file of the run's walk waits for the cloud (the judgement's MD5 and size); its
    // batch goes when full.
    void Await(TaskRun& run, const std::u16string& path, const Judging::Judgement& judgement);
    // Checks the files of the run's batch now.
    void SendBatch(TaskRun& run);
    // The task ended: its files wait no longer.
    void Forget(uint64_t taskId);
    // Ends the task when its walk is over and no file waits.
    void EndTaskWhenSettled(int64_t taskId) override;

  private:
    Velnor::Cloud::CloudSettings Settings() override;
    Database::ServiceDatabase& Database() override { return site_.database; }
    Velnor::Cloud::CloudScanEntry FindCloudScanEntry(const std::u16string& md5) override;
    Velnor::Cloud::CloudScanEntry TakeCloudScanEntries(const std::u16string& md5) override;
    void CompleteCloudScan(const std::vector<Velnor::Cloud::PendingFile>& files, int64_t taskId) override;
    void CountUnjudgedFiles(int64_t taskId, int64_t count) override;
    void CountCloudResult(const Velnor::Cloud::CloudFileResult& result) override;
    void UpdateHashVerdict(const std::u16string& md5, uint8_t code) override;
    void RemoveScanResult(const std::u16string& path) override;
    void CacheCleanResult(const std::u16string& path) override;
    void QueueSampleUpload(const Velnor::Cloud::SampleUploadEntry& entry) override;
    // A task's batch never names the real-time log's task: real-time detections go their
    // own road (OnAccessScanner), and a task's are acted on as they are counted.
    void ReportRealTimeInfection(const Velnor::Cloud::CloudFileResult&) override {}
    void RecordRealTimeDetection(const Velnor::Cloud::CloudDetection&) override {}
    void HandleDetection(const Velnor::Cloud::CloudDetection&) override {}
    void SendAnalysisStatus(const std::u16string& id, int32_t status) override;

    void UploadLoop();

    Seams::ServiceSite site_;
    TaskRuns& runs_;
    TaskReporter& reporter_;
    TaskCloudOptions options_;
    Judging::PendingCloudChecks pending_;
    Judging::AwaitedFiles awaited_;

    std::mutex uploadLock_;
    std::condition_variable uploadWake_;
    std::deque<Velnor::Cloud::SampleUploadEntry> uploads_;
    bool stopping_ = false;
    std::thread uploader_;
};

}  // namespace Velnor::Scans
