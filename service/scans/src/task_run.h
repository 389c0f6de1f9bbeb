// One running scan task as the worker keeps it: the task, whose rights it walks with, and
// its counters, and the registry of the tasks whose walk or cloud checks are under way.
//
// The walk runs on one worker thread; the cloud's verdicts (the sample upload's on its own
// thread) settle files of the task too, so the counters and the event clock are atomic.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "velnor/cloud/cloud_host.h"
#include "velnor/seams/scan_worker.h"
#include "task_file_system.h"

namespace Velnor::Scans {

inline constexpr int32_t kMaxProgress = 10000;

struct TaskRun {
    using Clock = std::chrono::steady_clock;
    static constexpr auto kEventInterval = std::chrono::milliseconds(100);

    Seams::ScanTask task;
    OwnerIdentity owner;
    std::atomic<int64_t> scanned{0};
    std::atomic<int64_t> infected{0};
    std::atomic<int64_t> done{0};
    std::atomic<int64_t> total{0};
    std::atomic<int64_t> pendingCloudFiles{0};
    std::atomic<Clock::rep> lastEventTicks{0};
    // Whichever of the walk and the cloud verdicts finishes last ends the task: the walk
    // sets walkOver and ends it when no file waits; a verdict that leaves no file waiting
    // ends it when the walk is over. Both decide under endLock.
    std::mutex endLock;
    bool walkOver = false;
    // A cloud server is set (read once per task): clean contents are looked up too.
    bool cloudServer = false;
    // The walk thread's alone (and the cloud's once the walk is over, under endLock).
    std::vector<Velnor::Cloud::PendingFile> batch;
    bool stopped = false;  // the walk was told to stop before its end
    bool failed = false;   // an error ended the walk
    bool nothingToScan = false;  // a full scan found no local file system to walk
    int64_t skipped = 0;  // paths the owner could not read, or of a kind no scan opens
    // A file the task names itself is being judged: its results are reported whatever the
    // interval, for whoever named it waits for its line.
    std::atomic<bool> named{false};

    int64_t Progress() const {
        const int64_t all = total;
        if (all <= 0) return 0;
        return std::clamp<int64_t>(done * kMaxProgress / all, 0, kMaxProgress);
    }
    int64_t Id() const { return static_cast<int64_t>(task.TaskId); }
    // Full and removable-drive scans count progress in KB of the files scanned.
    bool CountsKb() const { return task.ScanType == ScanTypeFull || task.ScanType == ScanTypeRemovableDrives; }
    // Events other than detections at most one per interval per task (but a named file's).
    bool Due(Clock::time_point now) const {
        return named.load() || now - Clock::time_point(Clock::duration(lastEventTicks.load())) >= kEventInterval;
    }
    void SetLastEvent(Clock::time_point at) { lastEventTicks = at.time_since_epoch().count(); }
};

class TaskRuns {
  public:
    void Add(const std::shared_ptr<TaskRun>& run) {
        std::lock_guard hold(lock_);
        runs_[run->task.TaskId] = run;
    }
    std::shared_ptr<TaskRun> Find(uint64_t taskId) const {
        std::lock_guard hold(lock_);
        auto found = runs_.find(taskId);
        return found == runs_.end() ? nullptr : found->second;
    }
    void Remove(uint64_t taskId) {
        std::lock_guard hold(lock_);
        runs_.erase(taskId);
    }
    std::vector<std::shared_ptr<TaskRun>> All() const {
        std::lock_guard hold(lock_);
        std::vector<std::shared_ptr<TaskRun>> all;
        all.reserve(runs_.size());
        for (const auto& [id, run] : runs_) all.push_back(run);
        return all;
    }

  private:
    mutable std::mutex lock_;
    std::unordered_map<uint64_t, std::shared_ptr<TaskRun>> runs_;
};

}  // namespace Velnor::Scans
