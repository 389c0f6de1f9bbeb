// The service's parts in-process over a fresh data folder, driven through the handler
// table: events recorded, threat protection replaced by a recording double, scan tasks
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

#include "velnor/requests/admin_group.h"
#include "velnor/requests/host_components.h"
#include "velnor/requests/request_dispatcher.h"
#include "platform/text.h"
#include "support/quiet_host_services.h"
#include "support/recording_event_sink.h"
#include "velnor/host/service_assembly.h"

namespace dispatcher_fixture {

using host_test::FakeProtection;
using host_test::HoldingWorker;
using host_test::SwitchedDaemon;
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

// An engine that loads whatever folder it is given, with no databases to tell of: the
// service takes its signatures as loaded and accepts scans (which the holding worker keeps).
class LoadedEngine final : public Velnor::Engine::EngineObject {
  public:
    bool Initialize(const std::u16string&) override { return true; }
    std::optional<Velnor::Engine::SignatureFacts> ReadFacts() override {
        return Velnor::Engine::SignatureFacts{};
    }
    void* Interface() override { return nullptr; }
};
class LoadedEngineProvider final : public Velnor::Engine::EngineProvider {
  public:
    bool Bind() override { return true; }
    std::unique_ptr<Velnor::Engine::EngineObject> Create() override {
        return std::make_unique<LoadedEngine>();
    }
};

class DispatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/velnor-dispatch-XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::setenv("VELNOR_ROOT", root_.c_str(), 1);
        Velnor::Host::HostServices services = host_test::QuietHostServices();
        services.events = events_;
        services.log = [this](std::string_view line) {
            std::lock_guard hold(logLock_);
            log_.emplace_back(line);
        };
        services.protection = [this](const Velnor::Seams::ServiceSite&,
                                     Velnor::Seams::ProtectionHost&) {
            auto protection = std::make_unique<FakeProtection>();
            protection_ = protection.get();
            return protection;
        };
        services.driverDaemon = [this](Velnor::Seams::DriverDaemon) {
            return std::make_unique<SwitchedDaemon>(daemonsRunning_);
        };
        services.adminGroup = "velnor-test-no-such-group";
        services.engineProvider = [] { return std::make_unique<LoadedEngineProvider>(); };
        context_ = std::make_unique<Velnor::Host::ServiceAssembly>(std::move(services));
        worker_ = protection_->worker;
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

    Velnor::Requests::HostComponents& Parts() { return context_->Components(); }
    Velnor::Database::ServiceDatabase& Db() { return context_->Database(); }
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
        return context_->Dispatcher().Dispatch(peer, RightsOf(peer), request);
    }
    // The rights the service would make for the peer as it connects.
    Kestrin::PeerRights RightsOf(const Kestrin::PeerCredentials& peer) {
        return context_->Administrators().RightsOf(peer.Uid, peer.Gid);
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
    std::unique_ptr<Velnor::Host::ServiceAssembly> context_;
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
