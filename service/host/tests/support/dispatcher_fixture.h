// The dispatcher in-process over a fresh data folder: events captured, threat protection
// replaced by a recording stand-in, scan tasks held by the test's own worker.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/text.h"
#include "support/quiet_host_services.h"
#include "velnor/host/dispatcher.h"
#include "velnor/host/service_context.h"

namespace dispatcher_fixture {

using RK = ServiceRequestKind;
using EK = ServiceEventKind;
using namespace std::chrono_literals;

inline const Kestrin::PeerCredentials kRoot{1, 0, 0};

inline std::vector<EK> Kinds(const std::vector<ServiceEvent>& events) {
    std::vector<EK> kinds;
    for (const ServiceEvent& event : events) kinds.push_back(event.Kind);
    return kinds;
}

inline bool Eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}
inline const Kestrin::PeerCredentials kUser{2, 1000, 1000};
inline const Kestrin::PeerCredentials kOtherUser{3, 1001, 1001};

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
    std::vector<LogicalDriveInfo> EnumerateDrives(int32_t, bool) override {
        if (failDrives) throw std::runtime_error("drive table unreadable");
        return {};
    }
    bool GetCloudCheckFlag(uint64_t) override { return true; }
    void SaveVerdictCaches() override {}
    ServiceDigitalSignatureResponse GetDigitalSignature(const std::u16string&) override {
        return {};
    }
    int32_t GetDomainVerdict(const std::string&) override { return 0; }
    void SubmitAnalysis(const ServiceSendToAnalysisRequest&) override {}

    bool failDrives = false;
};

// The test's own worker behind the scan task queue: holds each task until released.
class HoldingWorker : public ScanWorker {
  public:
    ~HoldingWorker() override {
        Release();
        Stop();
    }
    void Process(ScanTask& task) override {
        std::unique_lock hold(lock_);
        processed.push_back(task);
        changed_.notify_all();
        changed_.wait(hold, [this] { return released_; });
    }
    void Release() {
        std::lock_guard hold(lock_);
        released_ = true;
        changed_.notify_all();
    }
    size_t Processed() {
        std::lock_guard hold(lock_);
        return processed.size();
    }

    std::vector<ScanTask> processed;

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool released_ = false;
};

class DispatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/velnor-dispatch-XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::setenv("VELNOR_ROOT", root_.c_str(), 1);
        context_ = std::make_unique<ServiceContext>(host_test::QuietHostServices());
        context_->InitPaths();
        context_->InitDatabase();
        context_->InitSystemInfo();
        auto protection = std::make_unique<FakeProtection>();
        protection_ = protection.get();
        RequestDispatcher::Options options;
        options.broadcast = [this](const SerializedObject& message) {
            ServiceEvent event;
            BinaryReader reader(message);
            event.Deserialize(reader);
            std::lock_guard hold(lock_);
            events_.push_back(event);
            arrived_.notify_all();
        };
        options.log = [](std::string_view) {};
        options.protection = std::move(protection);
        options.scanWorker = &worker_;
        options.adminGroup = "velnor-test-no-such-group";
        worker_.Start(2);
        dispatcher_ = std::make_unique<RequestDispatcher>(*context_, std::move(options));
    }
    void TearDown() override {
        worker_.Release();
        dispatcher_.reset();
        context_.reset();
        ::unsetenv("VELNOR_ROOT");
        std::filesystem::remove_all(root_);
    }

    SerializedObject Ask(const SerializedObject& request,
                         const Kestrin::PeerCredentials& peer = kRoot) {
        return dispatcher_->Dispatch(peer, request);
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
    int64_t Scan(RK kind, const Kestrin::PeerCredentials& peer = kRoot) {
        SerializedObject reply = Ask(ServiceRequest::MakeSimple(kind), peer);
        ServiceResponse response;
        BinaryReader reader(reply);
        response.Deserialize(reader);
        return response.ArgumentAs<ServiceScanTaskResponse>()->TaskId;
    }
    // The kinds of the events broadcast so far, once at least `count` have come.
    std::vector<EK> Events(size_t count = 0) {
        std::unique_lock hold(lock_);
        arrived_.wait_for(hold, 10s, [&] { return events_.size() >= count; });
        std::vector<EK> kinds;
        for (const ServiceEvent& event : events_) kinds.push_back(event.Kind);
        return kinds;
    }
    std::vector<ServiceEvent> TakeEvents() {
        std::lock_guard hold(lock_);
        return std::exchange(events_, {});
    }

    std::string root_;
    std::unique_ptr<ServiceContext> context_;
    HoldingWorker worker_;
    FakeProtection* protection_ = nullptr;
    std::unique_ptr<RequestDispatcher> dispatcher_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<ServiceEvent> events_;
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
