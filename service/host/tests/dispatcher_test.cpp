#include "velnor/host/dispatcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/text.h"
#include "velnor/host/service_context.h"

namespace {

using RK = ServiceRequestKind;
using EK = ServiceEventKind;
using namespace std::chrono_literals;

const Kestrin::PeerCredentials kRoot{1, 0, 0};

std::vector<EK> Kinds(const std::vector<ServiceEvent>& events) {
    std::vector<EK> kinds;
    for (const ServiceEvent& event : events) kinds.push_back(event.Kind);
    return kinds;
}

bool Eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}
const Kestrin::PeerCredentials kUser{2, 1000, 1000};
const Kestrin::PeerCredentials kOtherUser{3, 1001, 1001};

// The boundary to threat protection, recording what reached it.
class FakeProtection : public ProtectionOperations {
  public:
    void RestoreQuarantineItems(const std::vector<std::u16string>&, bool, bool) override {}
    bool RestoreQuarantineItem(const std::u16string&, const std::u16string&) override { return true; }
    void DeleteQuarantineItem(const std::u16string&) override {}
    void QuarantineFile(uint64_t, const Quarantine&, int32_t, bool) override {}
    void RemoveFromScanCache(const std::u16string&) override {}
    std::vector<LogicalDriveInfo> EnumerateDrives(int32_t, bool) override {
        if (failDrives) throw std::runtime_error("drive table unreadable");
        return {};
    }
    bool GetCloudCheckFlag(uint64_t) override { return true; }
    void SaveVerdictCaches() override {}
    ServiceDigitalSignatureResponse GetDigitalSignature(const std::u16string&) override { return {}; }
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
        HostServices services;
        services.engineProvider = [] { return std::unique_ptr<EngineProvider>(); };
        services.smbiosTable = [] { return std::vector<uint8_t>{}; };
        services.machineSid = [] { return std::u16string(u"machine-1"); };
        services.sha256 = [](std::u16string_view text) { return std::u16string(text); };
        services.sleep = [](std::chrono::milliseconds) {};
        context_ = std::make_unique<ServiceContext>(std::move(services));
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

    SerializedObject Ask(const SerializedObject& request, const Kestrin::PeerCredentials& peer = kRoot) {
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

SerializedObject TimedDisable(int32_t minutes, int32_t which) {
    DisableProtectionWithTimerActionRequest request;
    request.Minutes = minutes;
    request.Switch = which;
    return ServiceRequest::Make<RK::DisableProtectionWithTimer>(request);
}

SerializedObject Manage(RK kind, int64_t id, bool pause = false) {
    ServiceManageScanTaskRequest request;
    request.TaskId = id;
    request.Pause = pause;
    if (kind == RK::PauseResumeScanTask) return ServiceRequest::Make<RK::PauseResumeScanTask>(request);
    if (kind == RK::StopScanTask) return ServiceRequest::Make<RK::StopScanTask>(request);
    return ServiceRequest::Make<RK::SetScanTaskFlag>(request);
}

TEST_F(DispatcherTest, TimedDisableTurnsItsSwitchOnAgain) {
    // Zero minutes: the switch is back at once, the enabled event after the disabled one.
    Ask(TimedDisable(0, 1));
    EXPECT_EQ(Events(2), (std::vector<EK>{EK::AllProtectionDisabled, EK::AllProtectionEnabled}));
    EXPECT_TRUE(context_->realTimeProtection && context_->webProtection && context_->mailProtection);
    TakeEvents();

    // A pending web timer ends as soon as all protection is switched on.
    Ask(TimedDisable(60, 2));
    EXPECT_FALSE(context_->webProtection);
    Ask(ServiceRequest::MakeSimple(RK::EnableAllProtection));
    EXPECT_EQ(Events(2), (std::vector<EK>{EK::WebProtectionDisabled, EK::WebProtectionEnabled}));
    EXPECT_TRUE(context_->webProtection);
    TakeEvents();

    // Unknown switches and minute counts outside the range change nothing.
    for (auto [minutes, which] : {std::pair{5, 0}, std::pair{5, 4}, std::pair{-1, 1},
                                  std::pair{int32_t{600000}, 3}, std::pair{INT32_MAX, 2}}) {
        EXPECT_TRUE(Ask(TimedDisable(minutes, which)).Empty());
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(Events().empty());
    EXPECT_TRUE(context_->realTimeProtection && context_->webProtection && context_->mailProtection);

    // Switching mail protection off by hand leaves its pending timer to turn it on.
    Ask(TimedDisable(60, 3));
    Ask(ServiceRequest::MakeSimple(RK::DisableProtectionSwitch3));
    Ask(ServiceRequest::MakeSimple(RK::EnableProtectionSwitch3));
    EXPECT_EQ(Events(4), (std::vector<EK>{EK::ProtectionSwitch3Disabled, EK::ProtectionSwitch3Disabled,
                                          EK::ProtectionSwitch3Enabled, EK::ProtectionSwitch3Enabled}));
}

TEST_F(DispatcherTest, PauseResumeAndStopFollowTheRegistry) {
    const int64_t id = Scan(RK::QuickScan);
    ASSERT_TRUE(dispatcher_->Tasks().FindRunningTask(id));

    // Two pauses need two resumes; resuming a task that is not paused still says so.
    Ask(Manage(RK::PauseResumeScanTask, id, true));
    Ask(Manage(RK::PauseResumeScanTask, id, true));
    Ask(Manage(RK::PauseResumeScanTask, id, false));
    EXPECT_TRUE(dispatcher_->Tasks().IsTaskPaused(id));
    Ask(Manage(RK::PauseResumeScanTask, id, false));
    EXPECT_FALSE(dispatcher_->Tasks().IsTaskPaused(id));
    Ask(Manage(RK::PauseResumeScanTask, id, false));
    Ask(Manage(RK::PauseResumeScanTask, id + 1, true));  // no such task: nothing
    std::vector<ServiceEvent> paused = TakeEvents();
    ASSERT_EQ(paused.size(), 5u);
    EXPECT_FALSE(paused.back().ArgumentAs<ServiceScanTaskPauseEventArguments>()->IsPaused);

    // With removableMediaScanType 3 a removable-drive scan cannot be stopped.
    context_->settings.removableMediaScanType = 3;
    ServiceScanFilesRequest drives;
    drives.Paths = {u"/media/usb"};
    SerializedObject reply = Ask(ServiceRequest::Make<RK::ScanRemovableDrives>(drives));
    ServiceResponse response;
    BinaryReader reader(reply);
    response.Deserialize(reader);
    const int64_t removable = response.ArgumentAs<ServiceScanTaskResponse>()->TaskId;
    Ask(Manage(RK::StopScanTask, removable));
    std::vector<ServiceEvent> refused = TakeEvents();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused[0].ArgumentAs<ServiceStopScanResponse>()->StopRefused);
    EXPECT_TRUE(dispatcher_->Tasks().FindRunningTask(removable));

    // A stopped task ends at once: its log is written and event 2 follows event 46.
    Ask(Manage(RK::StopScanTask, id));
    EXPECT_EQ(Kinds(TakeEvents()), (std::vector<EK>{EK::TaskEnd, EK::ScanStopped}));
    EXPECT_FALSE(dispatcher_->Tasks().FindRunningTask(id));
    EXPECT_TRUE(dispatcher_->Tasks().IsStopRequested(id));
    EXPECT_NE(context_->database.GetScanLogByTaskId(id).EndDate, 0);

    // Stopping an identifier no task has: event 46, not refused.
    Ask(Manage(RK::StopScanTask, 12345));
    std::vector<ServiceEvent> unknown = TakeEvents();
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_FALSE(unknown[0].ArgumentAs<ServiceStopScanResponse>()->StopRefused);
}

TEST_F(DispatcherTest, ScansGoToTheQueueAndOnlyOneFullScanRuns) {
    const int64_t first = Scan(RK::FullScan);
    const int64_t second = Scan(RK::FullScan);
    EXPECT_GT(second, first);  // the refused scan still gets its own identifier
    ASSERT_TRUE(Eventually([&] { return worker_.Processed() == 1; }));
    EXPECT_EQ(worker_.processed[0].TaskId, static_cast<uint64_t>(first));
    EXPECT_EQ(worker_.processed[0].ScanType, ScanTypeFull);
    EXPECT_FALSE(dispatcher_->Tasks().FindRunningTask(second));
}

TEST_F(DispatcherTest, OnlyTheOwnerOrAnAdministratorManagesATask) {
    const int64_t id = Scan(RK::QuickScan, kUser);
    Ask(Manage(RK::PauseResumeScanTask, id, true), kOtherUser);
    Ask(Manage(RK::SetScanTaskFlag, id), kOtherUser);
    EXPECT_FALSE(dispatcher_->Tasks().IsTaskPaused(id));
    EXPECT_FALSE(dispatcher_->Tasks().IsStopRequested(id));
    Ask(Manage(RK::PauseResumeScanTask, id, true), kUser);
    EXPECT_TRUE(dispatcher_->Tasks().IsTaskPaused(id));
    Ask(Manage(RK::SetScanTaskFlag, id), kRoot);
    EXPECT_TRUE(dispatcher_->Tasks().IsStopRequested(id));
    // Switching protection off is an administrator's.
    EXPECT_TRUE(Ask(ServiceRequest::MakeSimple(RK::DisableAllProtection), kUser).Empty());
    EXPECT_TRUE(context_->realTimeProtection);
}

TEST_F(DispatcherTest, ProgressRecordAnswersInWireOrder) {
    ServiceGetLastScanValuesRequest request;
    request.TaskId = 77;
    auto none = Response<ServiceGetLastScanValuesResponse>(ServiceRequest::Make<RK::GetLastScanValues>(request));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->TaskId, 0);
    EXPECT_TRUE(none->CurrentPath.empty());
    dispatcher_->Tasks().UpdateTaskProgress(77, u"/a", {1, 2, 3, 4});
    dispatcher_->Tasks().UpdateTaskProgress(77, u"/b", {5, 6, 7, 8});
    auto values = Response<ServiceGetLastScanValuesResponse>(ServiceRequest::Make<RK::GetLastScanValues>(request));
    ASSERT_TRUE(values);
    EXPECT_EQ(values->TaskId, 77);
    EXPECT_EQ(values->CurrentPath, u"/b");
    EXPECT_EQ(values->DetectionCount, 5);
    EXPECT_EQ(values->MaxProgress, 8);
    EXPECT_EQ(values->Progress, 7);
    EXPECT_EQ(values->InfectedObjectCount, 6);
}

TEST_F(DispatcherTest, AFailingOperationGetsTheEmptyReplyAndTheServiceGoesOn) {
    protection_->failDrives = true;
    EXPECT_TRUE(Ask(ServiceRequest::MakeSimple(RK::GetLogicalDrives)).Empty());
    protection_->failDrives = false;
    EXPECT_FALSE(Ask(ServiceRequest::MakeSimple(RK::GetLogicalDrives)).Empty());
    const uint8_t cut[] = {40, 0, 0, 0, 9, 0, 0, 0};  // nine exclusions announced, none sent
    EXPECT_TRUE(Ask(SerializedObject(cut, sizeof cut)).Empty());
    EXPECT_TRUE(context_->database.GetWhiteList().empty());
}

TEST_F(DispatcherTest, ExclusionsStoreFoldersWithTheirSeparatorAndPageByFive) {
    const std::string folder = root_ + "/folder";
    std::filesystem::create_directories(folder);
    ServiceWhiteListData request;
    for (const std::string& name : {folder, folder + "/", root_ + "/missing-file"}) {
        WhiteListData entry;
        entry.FileName = platform::FromUtf8(name);
        request.Items.push_back(entry);
    }
    request.RefreshList = true;
    Ask(ServiceRequest::Make<RK::AddWhiteListEntries>(request));
    std::vector<WhiteListData> stored = context_->database.GetWhiteList();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].FileName, platform::FromUtf8(folder + "/"));
    EXPECT_EQ(stored[1].FileName, platform::FromUtf8(folder + "/"));
    EXPECT_TRUE(stored[2].MD5Hash.empty());
    EXPECT_EQ(context_->whiteList.size(), 3u);
    std::vector<ServiceEvent> pages = TakeEvents();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_TRUE(pages[0].ArgumentAs<ServiceGetWhiteListEventArgument>()->IsLastPage);

    request.Items.resize(1);
    request.RefreshList = false;
    for (int i = 0; i < 4; ++i) Ask(ServiceRequest::Make<RK::AddWhiteListEntries>(request));
    EXPECT_TRUE(TakeEvents().empty());
    Ask(ServiceRequest::MakeSimple(RK::PageWhiteList));
    std::vector<ServiceEvent> seven = TakeEvents();
    ASSERT_EQ(seven.size(), 2u);
    auto first = seven[0].ArgumentAs<ServiceGetWhiteListEventArgument>();
    auto last = seven[1].ArgumentAs<ServiceGetWhiteListEventArgument>();
    EXPECT_EQ(first->Items.size(), 5u);
    EXPECT_FALSE(first->IsLastPage);
    EXPECT_EQ(last->Items.size(), 2u);
    EXPECT_TRUE(last->IsLastPage);

    // Removing one by its identifier sends the list again.
    ServiceDoActionsWithIdRequest remove;
    remove.Id = stored[0].Id;
    Ask(ServiceRequest::Make<RK::WhiteListEntryAction>(remove));
    EXPECT_EQ(context_->database.GetWhiteList().size(), 6u);
    EXPECT_EQ(context_->whiteList.size(), 6u);
    EXPECT_EQ(TakeEvents().size(), 2u);

    // An empty analysis list closes with the first-page flag clear.
    Ask(ServiceRequest::MakeSimple(RK::PageAnalysisList));
    std::vector<ServiceEvent> analysis = TakeEvents();
    ASSERT_EQ(analysis.size(), 1u);
    auto page = analysis[0].ArgumentAs<ServiceAnalysisEventArguments>();
    EXPECT_TRUE(page->IsLastPage);
    EXPECT_FALSE(page->IsFirstPage);
}

TEST_F(DispatcherTest, DefaultScanSettingsLeaveWebAndMailProtectionAlone) {
    Ask(ServiceRequest::MakeSimple(RK::DisableAllProtectionNotify));
    Ask(ServiceRequest::MakeSimple(RK::SaveScanSettings));
    EXPECT_TRUE(context_->realTimeProtection);
    EXPECT_FALSE(context_->webProtection);
    EXPECT_FALSE(context_->mailProtection);
    EXPECT_EQ(context_->updatePeriod, 1);
    auto verdict = Ask(ServiceRequest::Make<RK::ScanEmailSender>(ServiceScanEmailSenderRequest{}));
    EXPECT_TRUE(verdict.Empty());  // mail protection off
    bool stored = false;
    for (const GlobalSetting& row : context_->database.GetGlobalSettings()) {
        stored = stored || (row.Key == u"removableMediaScanType" && row.Value == u"4");
    }
    EXPECT_TRUE(stored);
}

}  // namespace
