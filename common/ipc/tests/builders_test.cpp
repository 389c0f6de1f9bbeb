#include <gtest/gtest.h>

#include "ipc/envelopes.h"
#include "support/wire_bytes.h"

using namespace wire_bytes;

namespace {

TEST(BuildersTest, SimpleEnvelopesAreTheKindAlone) {
    EXPECT_EQ(Of(ServiceResponse::MakeSimple(ServiceResponseKind::AllProtectionDisabled)),
              Hex({4, 0, 0, 0}));
    EXPECT_EQ(Of(ServiceEvent::MakeSimple(ServiceEventKind::AskScanRemovableDrives)),
              Hex({0x30, 0, 0, 0}));
    EXPECT_EQ(Of(ServiceRequest::MakeSimple(ServiceRequestKind::FullScan)), Hex({0x1e, 0, 0, 0}));
}

TEST(BuildersTest, TypedBuilderCopiesTheRecord) {
    ServiceSystemInfoResponse info;
    info.ProgramVersion = 535;
    info.DeviceUniqueId = u"device";
    info.AlertTimeoutCount = 30;
    const SerializedObject sent = ServiceResponse::MakeSystemInfo(info);
    info.DeviceUniqueId = u"changed";

    BinaryReader reader(sent);
    ServiceResponse response;
    response.Deserialize(reader);
    EXPECT_EQ(response.Kind, ServiceResponseKind::SystemInfo);
    auto read = response.ArgumentAs<ServiceSystemInfoResponse>();
    ASSERT_NE(read, nullptr);
    info.DeviceUniqueId = u"device";
    EXPECT_EQ(*read, info);
}

TEST(BuildersTest, EventBuildersUseTheirKinds) {
    ServiceGetWhiteListEventArgument page;
    page.Items.push_back({.Id = 3, .FileName = u"/a", .MD5Hash = u"kept local"});
    page.IsLastPage = true;
    BinaryReader reader(ServiceEvent::MakeWhiteList(page));
    ServiceEvent event;
    event.Deserialize(reader);
    EXPECT_EQ(event.Kind, ServiceEventKind::WhiteListPage);
    auto read = event.ArgumentAs<ServiceGetWhiteListEventArgument>();
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->Items.at(0).FileName, u"/a");
    EXPECT_EQ(read->Items.at(0).MD5Hash, u"");
    EXPECT_TRUE(read->IsLastPage);

    EXPECT_EQ(Of(ServiceEvent::MakeShredderDisks({})), I32(25) + I32(0));
    EXPECT_EQ(Of(ServiceResponse::MakeLogicalDrives(ServiceResponseKind::LogicalDrivesFiltered,
                                                    ServiceGetLogicalDrivesResponse())),
              I32(20) + I32(0));
}

TEST(BuildersTest, ParsedRequestKeepsKindAndIgnoresTrailingBytes) {
    ServiceRequest request(Message(I32(106) + I32(1) + W(u"x")));
    EXPECT_EQ(request.Kind, ServiceRequestKind::DeleteAllWebThreatLogEntries);
    EXPECT_EQ(request.Argument, nullptr);
    EXPECT_THROW(ServiceRequest(Message(Hex({1, 2}))), MessageFormatError);
}

}  // namespace
