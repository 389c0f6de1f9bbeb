// The service's parts in-process over a fresh data folder, driven through the handler
// table: events recorded, threat protection replaced by a recording stand-in, scan tasks
// held by the test's own worker, the driver daemons by switches of the test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "components/host_components.h"
#include "components/request_dispatcher.h"
#include "kestrin/concurrency/task_queue.h"
#include "platform/text.h"
#include "support/quiet_host_services.h"
#include "support/recording_event_sink.h"
#include "velnor/host/service_context.h"

namespace dispatcher_fixture {

using RK = ServiceRequestKind;
using EK = ServiceEventKind;
using namespace std::chrono_literals;

inline const Kestrin::PeerCredentials kRoot{1, 0, 0};
inline const Kestrin::PeerCredentials kUser{2, 1000, 1000};
inline const Kestrin::PeerCredentials kOtherUser{3, 1001, 1001};

// The pages of event 32 that went to each client (by its key), cut into listings at each
// first page: the file names of each listing, in order. Fails the test for an event that
// went to every client or a listing without its first page.
inline std::map<uint64_t, std::vector<std::vector<std::u16string>>> DetailListings(
    const std::vector<ServiceEvent>& events,
    const std::vector<std::optional<Kestrin::PeerCredentials>>& clients) {
    std::map<uint64_t, std::vector<std::vector<std::u16string>>> listings;
    EXPECT_EQ(events.size(), clients.size());
    for (size_t i = 0; i < events.size() && i < clients.size(); ++i) {
        auto page = events[i].ArgumentAs<ServiceScanLogDetailsEventArgument>();
        if (!page) continue;
        EXPECT_TRUE(clients[i]) << "a page went to every client";
        if (!clients[i]) continue;
        auto& mine = listings[clients[i]->Client];
        if (page->IsFirstPage) mine.emplace_back();
        EXPECT_FALSE(mine.empty()) << "a listing without its first page";
        if (mine.empty()) continue;
        for (const ScanLogDetail& detail : page->Items) mine.back().push_back(detail.FileName);
    }
    return listings;
}

inline std::vector<EK> Kinds(const std::vector<ServiceEvent>& events) {
    std::vector<EK> kinds;
    for (const ServiceEvent& event : events) kinds.push_back(event.Kind);
    return kinds;
}

// The boundary to threat protection, recording what reached it.
class FakeProtection : public ProtectionOperations {
  public:
    void RestoreQuarantineItems(const std::vector<std::u16string>&, bool, bool) override {}
    bool RestoreQuarantineItem(const std::u16string&, const std::u16string&) override {
        return true;
    }
    void DeleteQuarantineItem(const std::u16string&) override {}
    void QuarantineFile(uint64_t, const Quarantine&, int32_t, bool) override {}
    void RemoveFromScanCache(const std::u16string&) override {}
    void ExclusionsChanged() override { ++exclusionsChanged; }
    std::vector<LogicalDriveInfo> EnumerateDrives(int32_t, bool) override {
        if (failDrives) throw std::runtime_error("drive table unreadable");
        std::lock_guard hold(drivesLock);
        return drives;
    }
    bool GetCloudCheckFlag(uint64_t) override { return true; }
    void SaveVerdictCaches() override {}
    ServiceDigitalSignatureResponse GetDigitalSignature(const std::u16string&) override {
        return {};
    }
    int32_t GetDomainVerdict(const std::string&) override { return 0; }
    void SubmitAnalysis(const ServiceSendToAnalysisRequest&, const AnalysisRequester&) override {}

    std::atomic<bool> failDrives{false};
    std::atomic<int> exclusionsChanged{0};  // times the exclusions were to be read again
    std::mutex drivesLock;
    std::vector<LogicalDriveInfo> drives;  // what EnumerateDrives lists
};

// The test's own worker behind the scan seam: holds each task until released.
class HoldingWorker : public ScanWorker, private Kestrin::Concurrency::Worker<ScanTask> {
  public:
    HoldingWorker() { Start(2); }
    ~HoldingWorker() override {
        Release();
        Stop();
    }
    void Submit(const ScanTask& task) override { Push(task); }
    void Release() {
        std::lock_guard hold(lock_);
        released_ = true;
        changed_.notify_all();
    }
    // Once `count` tasks have arrived (or 10 s passed): those that did.
    std::vector<ScanTask> Processed(size_t count) {
        std::unique_lock hold(lock_);
        changed_.wait_for(hold, 10s, [&] { return processed_.size() >= count; });
        return processed_;
    }

  private:
    void Process(ScanTask& task) override {
        std::unique_lock hold(lock_);
        processed_.push_back(task);
        changed_.notify_all();
        changed_.wait(hold, [this] { return released_; });
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<ScanTask> processed_;
    bool released_ = false;
};

// A daemon the test says runs or not.
class SwitchedDaemon : public DriverDaemonClient {
  public:
    explicit SwitchedDaemon(std::shared_ptr<std::atomic<bool>> running)
        : running_(std::move(running)) {}
    bool Start() override { return *running_; }
    void Watch(Watcher) override {}
    bool IsRunning() const override { return *running_; }

  private:
    std::shared_ptr<std::atomic<bool>> running_;
};

// An engine that loads whatever folder it is given, with no databases to tell of: the
// service takes its signatures as loaded and accepts scans (which the holding worker keeps).
class LoadedEngine final : public EngineObject {
  public:
    bool Initialize(const std::u16string&) override { return true; }
    std::optional<SignatureFacts> ReadFacts() override { return SignatureFacts{}; }
    void* Interface() override { return nullptr; }
};
class LoadedEngineProvider final : public EngineProvider {
  public:
    bool Bind() override { return true; }
    std::unique_ptr<EngineObject> Create() override { return std::make_unique<LoadedEngine>(); }
};

class DispatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/velnor-dispatch-XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::setenv("VELNOR_ROOT", root_.c_str(), 1);
        HostServices services = host_test::QuietHostServices();
        services.events = events_;
        services.log = [this](std::string_view line) {
            std::lock_guard hold(logLock_);
            log_.emplace_back(line);
        };
        services.protection = [this](const ServiceSite&) {
            auto protection = std::make_unique<FakeProtection>();
            protection_ = protection.get();
            return protection;
        };
        services.scanWorker = [this](const ServiceSite&, ScanReports&) {
            auto worker = std::make_unique<HoldingWorker>();
            worker_ = worker.get();
            return worker;
        };
        services.driverDaemon = [this](DriverDaemon) {
            return std::make_unique<SwitchedDaemon>(daemonsRunning_);
        };
        services.adminGroup = "velnor-test-no-such-group";
        services.engineProvider = [] { return std::make_unique<LoadedEngineProvider>(); };
        context_ = std::make_unique<ServiceContext>(std::move(services));
        context_->InitPaths();
        context_->InitDatabase();
        context_->InitSystemInfo();
        ASSERT_TRUE(context_->LoadEngine());
        context_->AttachRequestDispatcher();
    }
    void TearDown() override {
        worker_->Release();
        context_.reset();
        ::unsetenv("VELNOR_ROOT");
        std::filesystem::remove_all(root_);
    }

    HostComponents& Parts() { return context_->Components(); }
    ServiceDatabase& Db() { return context_->database; }
    ScanTaskRegistry& Tasks() { return Parts().scans.Tasks(); }
    bool AllSwitchesOn() {
        return Parts().switches.RealTime() && Parts().switches.Web() && Parts().switches.Mail();
    }
    std::vector<std::string> Log() {
        std::lock_guard hold(logLock_);
        return log_;
    }

    SerializedObject Ask(const SerializedObject& request,
                         const Kestrin::PeerCredentials& peer = kRoot) {
        return context_->Dispatcher().Dispatch(peer, request);
    }
    template <class T>
    std::shared_ptr<T> Response(const SerializedObject& request) {
        SerializedObject reply = Ask(request);
        if (reply.Empty()) return nullptr;
        ServiceResponse response;
        BinaryReader reader(reply);
        response.Deserialize(reader);
        return response.ArgumentAs<T>();
    }
    int64_t TaskIdOf(const SerializedObject& reply) {
        ServiceResponse response;
        BinaryReader reader(reply);
        response.Deserialize(reader);
        return response.ArgumentAs<ServiceScanTaskResponse>()->TaskId;
    }
    int64_t Scan(RK kind, const Kestrin::PeerCredentials& peer = kRoot) {
        return TaskIdOf(Ask(ServiceRequest::MakeSimple(kind), peer));
    }
    // The kinds of the events broadcast so far, once at least `count` have come.
    std::vector<EK> Events(size_t count = 0) { return events_->Kinds(count); }
    std::vector<ServiceEvent> TakeEvents() { return events_->Take(); }

    std::string root_;
    std::shared_ptr<host_test::RecordingEventSink> events_ =
        std::make_shared<host_test::RecordingEventSink>();
    std::shared_ptr<std::atomic<bool>> daemonsRunning_ = std::make_shared<std::atomic<bool>>(true);
    std::mutex logLock_;
    std::vector<std::string> log_;
    FakeProtection* protection_ = nullptr;
    HoldingWorker* worker_ = nullptr;
    std::unique_ptr<ServiceContext> context_;
};

inline SerializedObject TimedDisable(int32_t minutes, int32_t which) {
    DisableProtectionWithTimerActionRequest request;
    request.Minutes = minutes;
    request.Switch = which;
    return ServiceRequest::Make<RK::DisableProtectionWithTimer>(request);
}

inline SerializedObject Manage(RK kind, int64_t id, bool pause = false) {
    ServiceManageScanTaskRequest request;
    request.TaskId = id;
    request.Pause = pause;
    if (kind == RK::PauseResumeScanTask)
        return ServiceRequest::Make<RK::PauseResumeScanTask>(request);
    if (kind == RK::StopScanTask) return ServiceRequest::Make<RK::StopScanTask>(request);
    return ServiceRequest::Make<RK::SetScanTaskFlag>(request);
}

}  // namespace dispatcher_fixture
