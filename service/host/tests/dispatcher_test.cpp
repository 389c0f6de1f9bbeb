// The handler table and the dispatcher's own rules: access, failures, kinds without an
// operation, and the log lines of refused and failed requests.
#include "support/dispatcher_fixture.h"

namespace {

using namespace dispatcher_fixture;

TEST_F(DispatcherTest, AFailingOperationGetsTheEmptyReplyAndIsLoggedUnderItsKind) {
    protection_->failDrives = true;
    EXPECT_TRUE(Ask(ServiceRequest::MakeSimple(RK::GetLogicalDrives)).Empty());
    protection_->failDrives = false;
    EXPECT_FALSE(Ask(ServiceRequest::MakeSimple(RK::GetLogicalDrives)).Empty());
    // Malformed messages name their kind in the first four bytes: the log says which.
    const uint8_t cut[] = {40, 0, 0, 0, 9, 0, 0, 0};  // nine exclusions announced, none sent
    const uint8_t scan[] = {4, 0, 0, 0, 0xff, 0xff, 0xff, 0x0f};
    EXPECT_TRUE(Ask(SerializedObject(cut, sizeof cut)).Empty());
    EXPECT_TRUE(Ask(SerializedObject(scan, sizeof scan)).Empty());
    EXPECT_TRUE(Db().GetWhiteList().empty());
    std::vector<std::string> log = Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].rfind("Request 24 failed: drive table unreadable", 0), 0u) << log[0];
    EXPECT_EQ(log[1].rfind("Request 40 failed", 0), 0u) << log[1];
    EXPECT_EQ(log[2].rfind("Request 4 failed", 0), 0u) << log[2];
}

TEST_F(DispatcherTest, KindsWithoutAnOperationAndOutsideTheTableGetTheEmptyReply) {
    ServiceDoActionsWithIdRequest id;
    id.Id = 1;
    for (const SerializedObject& request :
         {ServiceRequest::MakeSimple(static_cast<RK>(2)), ServiceRequest::Make<RK::SaveSettings>(ServiceSaveSettingsRequest{}),
          ServiceRequest::Make<RK::Unhandled48>(id), ServiceRequest::MakeSimple(static_cast<RK>(6)),
          ServiceRequest::MakeSimple(static_cast<RK>(5000)),
          ServiceRequest::MakeSimple(static_cast<RK>(-7))}) {
        EXPECT_TRUE(Ask(request).Empty());
    }
    EXPECT_TRUE(Events().empty());
    EXPECT_TRUE(Log().empty());
}

TEST_F(DispatcherTest, OnlyTheOwnerOrAnAdministratorManagesATask) {
    const int64_t id = Scan(RK::QuickScan, kUser);
    Ask(Manage(RK::PauseResumeScanTask, id, true), kOtherUser);
    Ask(Manage(RK::SetScanTaskFlag, id), kOtherUser);
    EXPECT_FALSE(Tasks().IsTaskPaused(id));
    EXPECT_FALSE(Tasks().IsStopRequested(id));
    Ask(Manage(RK::PauseResumeScanTask, id, true), kUser);
    EXPECT_TRUE(Tasks().IsTaskPaused(id));
    Ask(Manage(RK::SetScanTaskFlag, id), kRoot);
    EXPECT_TRUE(Tasks().IsStopRequested(id));
    // Switching protection off is an administrator's.
    EXPECT_TRUE(Ask(ServiceRequest::MakeSimple(RK::DisableAllProtection), kUser).Empty());
    EXPECT_TRUE(Parts().switches.RealTime());
    std::vector<std::string> log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Request 16 refused: uid 1000 is not an administrator");
}

}  // namespace
