#include "task_cloud.h"

#include <algorithm>

#include "ipc/event_values.h"
#include "velnor/cloud/cloud_check.h"

namespace Velnor::Scans {

namespace {

constexpr size_t kCloudBatchSize = 5;

}  // namespace

using Velnor::Cloud::PendingFile;

TaskCloud::TaskCloud(const Seams::ServiceSite& site, TaskRuns& runs, TaskReporter& reporter,
                     TaskCloudOptions options)
    : site_(site), runs_(runs), reporter_(reporter), options_(std::move(options)) {
    uploader_ = std::thread([this] { UploadLoop(); });
}

TaskCloud::~TaskCloud() {
    {
        std::lock_guard hold(uploadLock_);
        stopping_ = true;
    }
    uploadWake_.notify_all();
    uploader_.join();
}

bool TaskCloud::ServerSet() { return options_.settings && !options_.settings().hashSubmissionUrl.empty(); }

Velnor::Cloud::CloudSettings TaskCloud::Settings() {
    return options_.settings ? options_.settings() : Velnor::Cloud::CloudSettings{};
}

void TaskCloud::Await(TaskRun& run, const std::u16string& path,
                      const Judging::Judgement& judgement) {
    // Counted once here, when the file starts waiting; each waiting path is settled (and
    // uncounted) once, when a verdict or a failure takes it out of the table.
    ++run.pendingCloudFiles;
    awaited_.Add(path, run.task.TaskId, judgement.awaited);
    const PendingFile record = pending_.Add(run.task.TaskId, judgement.md5, path, judgement.size);
    Judging::PendingCloudChecks::TakeInto(run.batch, record);
    if (run.batch.size() >= kCloudBatchSize) SendBatch(run);
}

void TaskCloud::SendBatch(TaskRun& run) {
    Velnor::Cloud::CloudBatch batch;
    batch.files.swap(run.batch);
    batch.taskId = run.Id();
    if (!ServerSet()) {
        CompleteCloudScan(batch.files, batch.taskId);
        return;
    }
    Velnor::Cloud::CloudHashCheck(*this, batch);
}

void TaskCloud::Forget(uint64_t taskId) { awaited_.Forget(taskId); }

Velnor::Cloud::CloudScanEntry TaskCloud::FindCloudScanEntry(const std::u16string& md5) {
    auto [taskId, paths] = pending_.Find(md5);
    return {static_cast<int64_t>(taskId), std::move(paths)};
}

// The task's end follows the counters (EndTaskWhenSettled), not the table.
Velnor::Cloud::CloudScanEntry TaskCloud::TakeCloudScanEntries(const std::u16string& md5) {
    auto [taskId, paths] = pending_.Take(md5, {});
    return {static_cast<int64_t>(taskId), std::move(paths)};
}

// The check of these files failed: every task's record of their MD5s up to the asking
// task's is taken (another task waiting for the same content would otherwise wait for
// nothing), its files counted and reported as errors in the task that waits for them.
void TaskCloud::CompleteCloudScan(const std::vector<PendingFile>& files, int64_t taskId) {
    const int32_t action = Settings().suggestedAction;
    std::vector<int64_t> owners{taskId};
    for (const PendingFile& record : files) {
        for (;;) {
            auto [taken, paths] = pending_.Take(record.md5, {});
            const int64_t owner = static_cast<int64_t>(taken);
            if (owner == 0) break;
            // Records of a task that no longer runs are dropped without counting.
            if (const std::shared_ptr<TaskRun> run = runs_.Find(uint64_t(owner))) {
                for (const std::u16string& path : paths) {
                    awaited_.Take(path);
                    ++run->done;
                    ++run->scanned;
                    --run->pendingCloudFiles;
                    reporter_.Tell(*run, run->Progress(), {kResultError, path, {}, run->scanned, run->infected, {}, 0, 0},
                                   action);
                }
                owners.push_back(owner);
            }
            if (owner == taskId) break;
        }
    }
    std::sort(owners.begin(), owners.end());
    owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
    for (int64_t owner : owners) EndTaskWhenSettled(owner);
}

void TaskCloud::CountUnjudgedFiles(int64_t taskId, int64_t count) {
    const std::shared_ptr<TaskRun> run = runs_.Find(uint64_t(taskId));
    if (!run) return;
    run->pendingCloudFiles -= count;
    run->scanned += count;
}

// Counted in the task that waited for the file (a verdict settles every task waiting for
// the content); that task ends here when it was the last file of a finished walk.
void TaskCloud::CountCloudResult(const Velnor::Cloud::CloudFileResult& result) {
    const std::shared_ptr<TaskRun> run = runs_.Find(uint64_t(result.owner));
    if (!run) return;
    if (run->CountsKb()) run->done += result.size > 0 ? result.size / 1024 : 1;
    --run->pendingCloudFiles;
    const int64_t scanned = ++run->scanned;
    const int64_t infected = result.infected ? ++run->infected : int64_t{run->infected};
    const int32_t code = result.infected ? kResultInfected : kResultClean;
    reporter_.Tell(*run, run->Progress(),
                   {code, result.path, result.threatName, scanned, infected, result.md5, code, result.size},
                   Settings().suggestedAction);
    if (result.owner != result.taskId) EndTaskWhenSettled(result.owner);
}

void TaskCloud::EndTaskWhenSettled(int64_t taskId) {
    const std::shared_ptr<TaskRun> run = runs_.Find(uint64_t(taskId));
    if (!run) return;
    bool endNow = false;
    {
        std::lock_guard hold(run->endLock);
        endNow = run->walkOver && run->pendingCloudFiles <= 0;
    }
    if (endNow && options_.end) options_.end(*run);
}

// A cache that cannot be written leaves the verdict's other work (counts, reports, threat
// actions) to go on.
void TaskCloud::UpdateHashVerdict(const std::u16string& md5, uint8_t code) {
    if (options_.hashVerdicts == nullptr) return;
    try {
        options_.hashVerdicts->Update(md5, static_cast<VerdictFiles::CachedVerdictCode>(code));
    } catch (const std::exception& error) {
        if (site_.log) site_.log(std::string("The hash verdicts cannot be written: ") + error.what());
    }
}

// The record the answer leaves is the file's as the judge scanned it, never what the path
// names by now.
void TaskCloud::RemoveScanResult(const std::u16string& path) {
    try {
        awaited_.Settle(path, VerdictFiles::CachedVerdictCode::None);
    } catch (const std::exception& error) {
        if (site_.log) site_.log(std::string("The scan cache cannot be used: ") + error.what());
    }
}
void TaskCloud::CacheCleanResult(const std::u16string& path) {
    try {
        awaited_.Settle(path, VerdictFiles::CachedVerdictCode::Clean);
    } catch (const std::exception& error) {
        if (site_.log) site_.log(std::string("The scan cache cannot be used: ") + error.what());
    }
}

void TaskCloud::QueueSampleUpload(const Velnor::Cloud::SampleUploadEntry& entry) {
    {
        std::lock_guard hold(uploadLock_);
        uploads_.push_back(entry);
    }
    uploadWake_.notify_one();
}

void TaskCloud::SendAnalysisStatus(const std::u16string& id, int32_t status) {
    ServiceSendAnalysisStatusResponse response;
    response.Id = id;
    response.AnalysisStatus = status;
    site_.events.Broadcast(ServiceEvent::MakeSendAnalysisStatus(response));
}

// The sample-upload thread: sends the queued samples one after another, in queue order. At
// the end the samples not yet sent are settled through the failure path.
void TaskCloud::UploadLoop() {
    std::unique_lock hold(uploadLock_);
    for (;;) {
        uploadWake_.wait(hold, [this] { return stopping_ || !uploads_.empty(); });
        if (uploads_.empty()) return;
        const Velnor::Cloud::SampleUploadEntry entry = uploads_.front();
        uploads_.pop_front();
        const bool stopping = stopping_;
        hold.unlock();
        try {
            if (stopping || !ServerSet()) {
                CompleteCloudScan({PendingFile{entry.md5, {}, entry.size}}, entry.taskId);
            } else {
                Velnor::Cloud::UploadSample(*this, entry);
            }
        } catch (const std::exception& error) {
            if (site_.log) site_.log(std::string("Sample upload failed: ") + error.what());
        }
        hold.lock();
    }
}

}  // namespace Velnor::Scans
