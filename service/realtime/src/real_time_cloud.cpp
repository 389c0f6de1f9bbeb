#include "velnor/realtime/real_time_cloud.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "velnor/cloud/cloud_check.h"
#include "velnor/judging/awaited_files.h"
#include "velnor/judging/pending_cloud_checks.h"

namespace Velnor::Realtime {

using Velnor::Cloud::CloudBatch;

struct RealTimeCloud::Impl final : public Velnor::Cloud::CloudHost {
    Impl(const Seams::ServiceSite& s, Judging::HashVerdictCache& v, RealTimeCloudOptions o)
        : site(s), verdicts(v), options(std::move(o)) {}

    Seams::ServiceSite site;
    Judging::HashVerdictCache& verdicts;
    RealTimeCloudOptions options;
    Judging::PendingCloudChecks pending;
    Judging::AwaitedFiles awaited;
    std::atomic<bool> serverSet{false};

    std::mutex lock;
    std::condition_variable wake;
    std::deque<CloudBatch> queue;
    bool started = false;
    bool stopping = false;
    bool settingsChanged = false;
    std::thread thread;
    // The real-time log's task id of the batch under check (only the checking thread).
    int64_t checkingTask = 0;

    Velnor::Cloud::CloudSettings Read() {
        if (!options.settings) return {};
        try {
            return options.settings();
        } catch (const std::exception& error) {
            if (site.log) site.log(std::string("Cloud settings cannot be read: ") + error.what());
            return {};
        }
    }
    bool Refresh() {
        const Velnor::Cloud::CloudSettings settings = Read();
        const bool set = !settings.hashSubmissionUrl.empty();
        serverSet = set;
        return set;
    }

    void Loop() {
        std::unique_lock hold(lock);
        while (!stopping) {
            wake.wait(hold, [this] { return stopping || settingsChanged || !queue.empty(); });
            if (stopping) break;
            if (settingsChanged) {
                settingsChanged = false;
                hold.unlock();
                Refresh();
                hold.lock();
                continue;
            }
            CloudBatch batch = std::move(queue.front());
            queue.pop_front();
            hold.unlock();
            Check(batch, true);
            hold.lock();
        }
        // What is still queued never reaches the cloud.
        std::deque<CloudBatch> rest;
        rest.swap(queue);
        hold.unlock();
        for (const CloudBatch& batch : rest) Check(batch, false);
    }

    void Check(const CloudBatch& batch, bool ask) {
        try {
            checkingTask = batch.taskId;
            if (ask && Refresh()) {
                Velnor::Cloud::CloudHashCheck(*this, batch);
            } else {
                CompleteCloudScan(batch.files, batch.taskId);
            }
        } catch (const std::exception& error) {
            if (site.log) site.log(std::string("Real-time cloud check failed: ") + error.what());
        }
        // Whatever the outcome, a file of the batch is no longer being scanned: one the
        // answer did not settle is scanned again at its next open.
        for (const Cloud::PendingFile& file : batch.files) {
            for (const std::u16string& path : file.paths)
                Settle(path, VerdictFiles::CachedVerdictCode::None);
        }
    }

    // ---- CloudHost: the check of a real-time batch ----

    Velnor::Cloud::CloudSettings Settings() override {
        Velnor::Cloud::CloudSettings settings = Read();
        // Every batch here is the real-time log's.
        settings.realTimeTaskId = checkingTask;
        return settings;
    }
    Database::ServiceDatabase& Database() override { return site.database; }

    Velnor::Cloud::CloudScanEntry FindCloudScanEntry(const std::u16string& md5) override {
        auto [taskId, paths] = pending.Find(md5);
        return {static_cast<int64_t>(taskId), std::move(paths)};
    }
    Velnor::Cloud::CloudScanEntry TakeCloudScanEntries(const std::u16string& md5) override {
        auto [taskId, paths] = pending.Take(md5, {});
        return {static_cast<int64_t>(taskId), std::move(paths)};
    }
    // The files stop waiting and lose their records, so that their next open scans them.
    void CompleteCloudScan(const std::vector<Cloud::PendingFile>& files, int64_t) override {
        for (const Cloud::PendingFile& record : files) {
            for (int rounds = 0; rounds < 1 << 16; ++rounds) {
                auto [owner, paths] = pending.Take(record.md5, {});
                if (owner == 0) break;
                for (const std::u16string& path : paths) RemoveScanResult(path);
            }
        }
    }

    // The real-time log counts detections only, and never ends.
    void CountUnjudgedFiles(int64_t, int64_t) override {}
    void CountCloudResult(const Velnor::Cloud::CloudFileResult&) override {}
    void EndTaskWhenSettled(int64_t) override {}

    void UpdateHashVerdict(const std::u16string& md5, uint8_t code) override {
        verdicts.Update(md5, static_cast<VerdictFiles::CachedVerdictCode>(code));
    }
    void RemoveScanResult(const std::u16string& path) override {
        Settle(path, VerdictFiles::CachedVerdictCode::None);
    }
    void CacheCleanResult(const std::u16string& path) override {
        Settle(path, VerdictFiles::CachedVerdictCode::Clean);
    }
    void Settle(const std::u16string& path, VerdictFiles::CachedVerdictCode code) {
        try {
            awaited.Settle(path, code);
        } catch (const std::exception& error) {
            if (site.log) site.log(std::string("The scan cache cannot be used: ") + error.what());
        }
    }
    // Real-time batches never upload samples.
    void QueueSampleUpload(const Velnor::Cloud::SampleUploadEntry&) override {}

    // The on-access detections send no file events; the detection road records the row,
    // the count and the threat actions in one place.
    void ReportRealTimeInfection(const Velnor::Cloud::CloudFileResult&) override {}
    void HandleDetection(const Velnor::Cloud::CloudDetection& detection) override {
        if (options.detection) options.detection(detection);
    }
    void RecordRealTimeDetection(const Velnor::Cloud::CloudDetection&) override {}
    void SendAnalysisStatus(const std::u16string&, int32_t) override {}
};

RealTimeCloud::RealTimeCloud(const Seams::ServiceSite& site, Judging::HashVerdictCache& verdicts,
                             RealTimeCloudOptions options)
    : impl_(std::make_unique<Impl>(site, verdicts, std::move(options))) {}

RealTimeCloud::~RealTimeCloud() {
    {
        std::lock_guard hold(impl_->lock);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    if (impl_->thread.joinable()) impl_->thread.join();
}

void RealTimeCloud::Start() {
    Impl& d = *impl_;
    d.Refresh();
    std::lock_guard hold(d.lock);
    if (d.started || d.stopping) return;
    d.started = true;
    d.thread = std::thread([&d] { d.Loop(); });
}

bool RealTimeCloud::ServerSet() const { return impl_->serverSet.load(std::memory_order_relaxed); }

void RealTimeCloud::SettingsChanged() {
    {
        std::lock_guard hold(impl_->lock);
        impl_->settingsChanged = true;
    }
    impl_->wake.notify_one();
}

bool RealTimeCloud::Await(const std::u16string& md5, const std::u16string& path, int64_t size,
                          std::shared_ptr<Judging::AwaitedFile> file) {
    Impl& d = *impl_;
    if (md5.empty() || !d.serverSet) return false;
    int64_t taskId = 0;
    try {
        taskId = static_cast<int64_t>(d.site.database.GetRealTimeScanLog().TaskId);
    } catch (const std::exception& error) {
        if (d.site.log) d.site.log(std::string("The real-time scan log cannot be read: ") + error.what());
        return false;
    }
    {
        std::lock_guard hold(d.lock);
        if (!d.started || d.stopping || d.queue.size() >= d.options.queueLimit) return false;
        d.pending.Add(static_cast<uint64_t>(taskId), md5, path, size);
        d.awaited.Add(path, static_cast<uint64_t>(taskId), std::move(file));
        // One file per batch: a content already waiting is asked again, so a path added
        // while an earlier answer was being settled is not left waiting.
        CloudBatch batch;
        batch.files.push_back(Cloud::PendingFile{md5, {path}, size});
        batch.taskId = taskId;
        batch.realTime = true;
        d.queue.push_back(std::move(batch));
    }
    d.wake.notify_one();
    return true;
}

}  // namespace Velnor::Realtime
