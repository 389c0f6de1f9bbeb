// Test doubles at the host's seams: threat protection that records what reaches it and
// makes a scan worker that holds each task until released, driver daemons the test
// switches on and off, and an update client that never runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrin/concurrency/task_queue.h"
#include "velnor/seams/driver_daemons.h"
#include "velnor/seams/protection_operations.h"
#include "velnor/seams/update_hooks.h"

namespace host_test {

// The test's own worker behind the scan seam: holds each task until released.
class HoldingWorker : public Velnor::Seams::ScanWorker,
                      private Kestrin::Concurrency::Worker<Velnor::Seams::ScanTask> {
  public:
    HoldingWorker() { Start(2); }
    ~HoldingWorker() override {
        Release();
        Stop();
    }
    void Submit(const Velnor::Seams::ScanTask& task) override { Push(task); }
    bool CloudChecksPending(uint64_t) const override { return cloudChecksPending; }
    void Release() {
        std::lock_guard hold(lock_);
        released_ = true;
        changed_.notify_all();
    }
    // Once `count` tasks have arrived (or 10 s passed): those that did.
    std::vector<Velnor::Seams::ScanTask> Processed(size_t count) {
        std::unique_lock hold(lock_);
        changed_.wait_for(hold, std::chrono::seconds(10), [&] { return processed_.size() >= count; });
        return processed_;
    }

    std::atomic<bool> cloudChecksPending{false};

  private:
    void Process(Velnor::Seams::ScanTask& task) override {
        std::unique_lock hold(lock_);
        processed_.push_back(task);
        changed_.notify_all();
        changed_.wait(hold, [this] { return released_; });
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Velnor::Seams::ScanTask> processed_;
    bool released_ = false;
};

// The boundary to threat protection, recording what reached it.
class FakeProtection : public Velnor::Seams::ProtectionOperations {
  public:
    void Start() override {}
    bool RestoreQuarantineItems(const std::vector<std::u16string>&, bool,
                                const Velnor::Seams::FileRequester&) override {
        return true;
    }
    bool RestoreQuarantineItem(const std::u16string&, const std::u16string&,
                               const Velnor::Seams::FileRequester&) override {
        return true;
    }
    void DeleteQuarantineItem(const std::u16string&) override {}
    void DeleteAllQuarantineItems() override { ++deleteAllCalls; }
    void QuarantineFile(uint64_t, const Quarantine&, int32_t, bool,
                        const Velnor::Seams::FileRequester&) override {}
    void RemoveFromScanCache(const std::u16string&) override {}
    void ExclusionsChanged() override { ++exclusionsChanged; }
    std::vector<LogicalDriveInfo> EnumerateDrives(int32_t, bool) override {
        if (failDrives) throw std::runtime_error("drive table unreadable");
        std::lock_guard hold(drivesLock);
        return drives;
    }
    void SaveVerdictCaches() override {}
    void ForgetCloudVerdicts() override {}
    void SignaturesChanged() override {}
    void CloudSettingsChanged() override { ++cloudSettingsChanged; }
    int32_t GetDomainVerdict(const std::string&) override { return 0; }
    void SubmitAnalysis(const ServiceSendToAnalysisRequest&,
                        const Velnor::Seams::AnalysisRequester&) override {}
    Velnor::Seams::ProtectionReadiness Readiness() const override {
        return {filesJudged, packetsJudged};
    }
    std::unique_ptr<Velnor::Seams::ScanWorker> MakeScanWorker(
        Velnor::Seams::ScanReports&) override {
        auto made = std::make_unique<HoldingWorker>();
        worker = made.get();
        return made;
    }

    std::atomic<bool> failDrives{false};
    std::atomic<bool> filesJudged{true}, packetsJudged{true};
    std::atomic<int> deleteAllCalls{0};
    std::atomic<int> exclusionsChanged{0};  // times the exclusions were to be read again
    std::atomic<int> cloudSettingsChanged{0};
    std::mutex drivesLock;
    std::vector<LogicalDriveInfo> drives;  // what EnumerateDrives lists
    HoldingWorker* worker = nullptr;       // the worker made, owned by the host
};

// A daemon the test says runs or not.
class SwitchedDaemon : public Velnor::Seams::DriverDaemonClient {
  public:
    explicit SwitchedDaemon(std::shared_ptr<std::atomic<bool>> running)
        : running_(std::move(running)) {}
    bool Start() override { return *running_; }
    void Watch(Watcher) override {}
    bool IsRunning() const override { return *running_; }

  private:
    std::shared_ptr<std::atomic<bool>> running_;
};

// An update client without a server: nothing is ever downloaded.
class IdleUpdates final : public Velnor::Seams::UpdateHooks {
  public:
    bool FullDatabaseUpdate() override { return false; }
    void ApplyNow() override {}
    void CheckNow() override {}
    void StopDownload() override {}
    std::optional<int32_t> RunningProgress() const override { return std::nullopt; }
};

}  // namespace host_test
