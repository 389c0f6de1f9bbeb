#include "support/dispatcher_fixture.h"

namespace {

using namespace dispatcher_fixture;

TEST_F(DispatcherTest, TimedDisableTurnsItsSwitchOnAgain) {
    // Zero minutes: the switch is back at once, the enabled event after the disabled one.
    Ask(TimedDisable(0, 1));
    EXPECT_EQ(Events(2), (std::vector<EK>{EK::AllProtectionDisabled, EK::AllProtectionEnabled}));
    EXPECT_TRUE(context_->realTimeProtection && context_->webProtection &&
                context_->mailProtection);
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
    EXPECT_TRUE(context_->realTimeProtection && context_->webProtection &&
                context_->mailProtection);

    // Switching mail protection off by hand leaves its pending timer to turn it on.
    Ask(TimedDisable(60, 3));
    Ask(ServiceRequest::MakeSimple(RK::DisableProtectionSwitch3));
    Ask(ServiceRequest::MakeSimple(RK::EnableProtectionSwitch3));
    EXPECT_EQ(Events(4),
              (std::vector<EK>{EK::ProtectionSwitch3Disabled, EK::ProtectionSwitch3Disabled,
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
    auto none = Response<ServiceGetLastScanValuesResponse>(
        ServiceRequest::Make<RK::GetLastScanValues>(request));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->TaskId, 0);
    EXPECT_TRUE(none->CurrentPath.empty());
    dispatcher_->Tasks().UpdateTaskProgress(77, u"/a", {1, 2, 3, 4});
    dispatcher_->Tasks().UpdateTaskProgress(77, u"/b", {5, 6, 7, 8});
    auto values = Response<ServiceGetLastScanValuesResponse>(
        ServiceRequest::Make<RK::GetLastScanValues>(request));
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
