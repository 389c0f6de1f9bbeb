// Every kind that carries an argument: a fixture written from the protocol's wire order is
// read into the right class, uses every byte, and writes back byte for byte. Fields of the
// same type whose order differs from their declaration are checked by value as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <typeinfo>

#include "ipc/envelopes.h"
#include "support/wire_bytes.h"

using namespace wire_bytes;

namespace {

const Bytes kQuarantine =
    W(u"q1") + W(u"/x") + W(u"Eicar") + I64(100) + I64(68) + B(true) + W(u"d41d");
const Bytes kWhiteList = I32(7) + W(u"/w/") + I32(2) + I64(101) + I64(4096);
const Bytes kDiskFull = I32(3) + W(u"USB") + W(u"1234") + I64(102) + W(u"/vol/g");
const Bytes kDiskListed = I32(3) + W(u"USB") + W(u"1234") + I64(102);
const Bytes kScanLog =
    I64(11) + I64(200) + I64(300) + I32(4) + I64(50) + I64(2) + B(true) + W(u"Quick");
const Bytes kLogDetail = I64(11) + W(u"/f") + W(u"Mal") + B(false) + W(u"abc") + I32(1) + I64(400);
const Bytes kTimer = I32(1) + I32(1) + I32(5) + W(u"nightly") + I32(3) + I32(6) + I64(500) +
                     I64(600) + I32(0) + W(u"15") + W(u"iv") + I32(9) + I32(2) + I32(1) + I32(3) +
                     I32(1) + W(u"/p") + W(u"tid");
const Bytes kAnalysis = W(u"a1") + W(u"/f") + W(u"e@x") + W(u"sym") + W(u"desc") + W(u"src") +
                        W(u"site") + I32(2) + W(u"app") + W(u"goal") + I32(1) + I64(77) + I64(700) +
                        I32(2) + W(u"cloud") + B(true);
const Bytes kShredEntry = W(u"s1") + W(u"/p") + W(u"st") + I32(3);
const Bytes kNetFilterLog =
    W(u"n1") + N("a.b") + I64(800) + I64(900) + I64(0) + B(true) + I32(5) + I32(6);
const Bytes kDomain = I32(4) + N("bad.example") + I64(1000);

struct Row {
    const char* envelope;
    int32_t kind;
    const std::type_info& type;
    Bytes argument;
    std::function<void(const ISerializable&)> check = nullptr;
};

template <class T>
std::function<void(const ISerializable&)> Check(std::function<void(const T&)> check) {
    return [check](const ISerializable& arg) { check(dynamic_cast<const T&>(arg)); };
}

const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = {
        // Requests.
        {"request", 4, typeid(ServiceScanFilesRequest), I32(2) + W(u"/a") + W(u"/b") + W(u"t")},
        {"request", 5, typeid(ServiceSaveSettingsRequest), I32(1) + W(u"x")},
        {"request", 10, typeid(ServiceIdListActionRequest), I32(1) + W(u"abc") + B(true)},
        {"request", 11, typeid(ServiceQuarantineRestoreLocationRequest),
         I32(1) + W(u"i") + W(u"/loc") + B(true)},
        {"request", 12, typeid(ServiceIdListActionRequest), I32(1) + W(u"abc") + B(true)},
        {"request", 13, typeid(ServiceIdListActionRequest), I32(0) + B(false)},
        {"request", 14, typeid(ServiceIdListActionRequest), I32(1) + W(u"abc") + B(true)},
        {"request", 15, typeid(ServiceQuarantineData), I32(1) + kQuarantine + B(true)},
        {"request", 17, typeid(DisableProtectionWithTimerActionRequest), I32(30) + I32(2),
         Check<DisableProtectionWithTimerActionRequest>([](auto& r) {
             EXPECT_EQ(r.Minutes, 30);
             EXPECT_EQ(r.Switch, 2);
         })},
        {"request", 26, typeid(ServiceDoActionsWithIdRequest), I32(9)},
        {"request", 27, typeid(ServiceSetRemovableDiskWhiteListRequest), I32(1) + kDiskFull,
         Check<ServiceSetRemovableDiskWhiteListRequest>(
             [](auto& r) { EXPECT_EQ(r.Items.at(0).VolumeGuidPath, u"/vol/g"); })},
        {"request", 28, typeid(ServiceScanFilesRequest), I32(1) + W(u"/media/usb") + W(u"")},
        {"request", 33, typeid(ServiceSendToAnalysisRequest), kAnalysis},
        {"request", 34, typeid(ServiceSetTimerSettingsRequest), kTimer,
         Check<ServiceSetTimerSettingsRequest>([](auto& r) {
             EXPECT_EQ(r.TaskTimeInterval, u"iv");
             EXPECT_EQ(r.RepeatedCount, 9);
             EXPECT_EQ(r.Days, (std::vector<int32_t>{1, 3}));
             EXPECT_EQ(r.Location, 6);
             EXPECT_EQ(r.IsNotWorking, 0);
         })},
        {"request", 35, typeid(ServiceSetShredderMethodsRequest),
         W(u"s1") + I32(1) + W(u"/f") + W(u"/p") + W(u"st") + I32(3)},
        {"request", 38, typeid(ServiceDoActionsWithIdRequest), I32(9)},
        {"request", 40, typeid(ServiceWhiteListData), I32(1) + kWhiteList + B(true)},
        {"request", 41, typeid(ServiceDoActionsWithIdRequest), I32(9)},
        {"request", 42, typeid(ServiceDoActionsWithIdRequest), I32(9)},
        {"request", 44, typeid(ServiceUserPassword), W(u"1234")},
        {"request", 46, typeid(ServiceDomainBlockRequest), N("a.b")},
        {"request", 48, typeid(ServiceDoActionsWithIdRequest), I32(9)},
        {"request", 49, typeid(ServiceManageScanTaskRequest), Hex({5, 0, 0, 0, 0, 0, 0, 0, 1})},
        {"request", 50, typeid(ServiceManageScanTaskRequest), I64(5) + B(false)},
        {"request", 51, typeid(ServiceShredderDisksRequest),
         I32(1) + W(u"/mnt") + I32(2) + W(u"st"), Check<ServiceShredderDisksRequest>([](auto& r) {
             EXPECT_EQ(r.Disks.at(0).Id, u"");
             EXPECT_EQ(r.Disks.at(0).PathName, u"/mnt");
             EXPECT_EQ(r.Disks.at(0).Status, u"st");
         })},
        {"request", 60, typeid(ServiceGetScanLogDetailsRequest), I64(11)},
        {"request", 61, typeid(ServiceAutoUpdateFeatures), Hex({1, 7, 0, 0, 0})},
        {"request", 63, typeid(ServiceMaxFileSizeToBeScanned), I64(2048)},
        {"request", 64, typeid(ServiceFileTypesToBeScanned), W(u"EXE|DLL")},
        {"request", 67, typeid(ServiceGetScanLogsWithTaskTypeRequest), I32(4)},
        {"request", 68, typeid(ServiceCompleteScanTask), I64(11)},
        {"request", 71, typeid(ServiceRememberChoiseScanAllRemovableDrives), B(true)},
        {"request", 73, typeid(ServiceRealTimeScanActiveAtStart), B(true)},
        {"request", 77, typeid(ServiceGetScanLogsWithTaskTypeRequest), I32(2)},
        {"request", 78, typeid(ServiceDigitalSignatureRequest), W(u"/bin/x")},
        {"request", 84, typeid(ServiceGetLastScanValuesRequest), I64(11)},
        {"request", 85, typeid(ServiceIdListActionRequest), I32(1) + W(u"abc") + B(true)},
        {"request", 86, typeid(ServiceArchiveScanRequestResponse), B(true)},
        {"request", 88, typeid(ServiceSuspiciousScanRequestResponse), B(true)},
        {"request", 90, typeid(ServiceSuggestedActionRequestResponse), I32(1)},
        {"request", 92, typeid(ServiceScanEmailSenderRequest), W(u"a@b.c")},
        {"request", 97, typeid(ServiceVerifyUninstallKeyRequest), W(u"key")},
        {"request", 98, typeid(ServiceSetRemoteAdminUrl), W(u"https://r")},
        {"request", 100, typeid(ServiceManageScanTaskRequest), I64(5) + B(true)},
        {"request", 104, typeid(ServiceStopProcessRequest), I32(59)},
        {"request", 105, typeid(ServiceIdListActionRequest), I32(1) + W(u"abc") + B(true)},
        {"request", 107, typeid(ServiceUserPassword), W(u"1234")},
        // Responses.
        {"response", 2, typeid(ServiceSaveSettingsResponse), B(true)},
        {"response", 3, typeid(ServiceOpenSettingsResponse), I32(1) + W(u"v")},
        {"response", 10, typeid(ServiceTimerDutiesResponse), I32(1) + kTimer},
        {"response", 11, typeid(ServiceSystemInfoResponse),
         I32(535) + I32(12) + W(u"") + I64(0) + I64(1100) + I64(0) + B(true) + B(true) + I64(1200) +
             W(u"dev") + B(false) + B(true) + B(true) + I32(30) + W(u""),
         Check<ServiceSystemInfoResponse>([](auto& r) {
             EXPECT_EQ(r.DatabaseDate, 1100);
             EXPECT_EQ(r.RealTimeStartTime, 1200);
             EXPECT_FALSE(r.WebProtection);
             EXPECT_TRUE(r.ProtectionSwitch3);
         })},
        {"response", 12, typeid(ServiceGetLogicalDrivesResponse),
         I32(1) + W(u"/vol/g") + W(u"/media/a") + I32(1) + W(u"LABEL") + I64(0),
         Check<ServiceGetLogicalDrivesResponse>([](auto& r) {
             EXPECT_EQ(r.Drives.at(0).VolumeName, u"/vol/g");
             EXPECT_EQ(r.Drives.at(0).RootPath, u"/media/a");
             EXPECT_EQ(r.Drives.at(0).Label, u"LABEL");
             EXPECT_EQ(r.Drives.at(0).State, 1);
         })},
        {"response", 13, typeid(ServiceGetRemovableDiskWhiteListResponse), I32(1) + kDiskListed,
         Check<ServiceGetRemovableDiskWhiteListResponse>(
             [](auto& r) { EXPECT_EQ(r.Items.at(0).VolumeGuidPath, u""); })},
        {"response", 14, typeid(ServiceAnalysisResponse), I32(1) + kAnalysis},
        {"response", 15, typeid(ServiceWhiteListData), I32(1) + kWhiteList + B(false)},
        {"response", 16, typeid(ServiceUserPassword), W(u"")},
        {"response", 17, typeid(ServiceGetShredderFilesResponse), I32(1) + kShredEntry,
         Check<ServiceGetShredderFilesResponse>(
             [](auto& r) { EXPECT_TRUE(r.Entries.at(0).Files.empty()); })},
        {"response", 18, typeid(ServiceDomainBlockResponse), I32(1) + kDomain},
        {"response", 19, typeid(ServiceScanTaskResponse), I64(133'000'000'000'000'000)},
        {"response", 20, typeid(ServiceGetLogicalDrivesResponse), I32(0)},
        {"response", 21, typeid(ServiceAutoUpdateFeatures), B(true) + I32(7)},
        {"response", 22, typeid(ServiceMaxFileSizeToBeScanned), I64(-1)},
        {"response", 23, typeid(ServiceFileTypesToBeScanned), W(u"")},
        {"response", 24, typeid(ServiceScanLogsWithTaskTypeResponse), I32(1) + kScanLog},
        {"response", 26, typeid(ServiceRememberChoiseScanAllRemovableDrives), B(false)},
        {"response", 27, typeid(ServiceRealTimeScanActiveAtStart), B(true)},
        {"response", 29, typeid(ServiceLastScanLogWithTaskTypeResponse), kScanLog},
        {"response", 30, typeid(ServiceDigitalSignatureResponse),
         B(true) + W(u"CA") + W(u"Signer") + I32(3) + Hex({0, 0xab, 0}),
         Check<ServiceDigitalSignatureResponse>([](auto& r) {
             EXPECT_EQ(r.IssuedBy, u"CA");
             EXPECT_EQ(r.IssuedTo, u"Signer");
         })},
        {"response", 31, typeid(ServiceScanLogsCountResponse), I32(12)},
        {"response", 33, typeid(ServiceAllScanLogAvailableResponse), B(true)},
        {"response", 34, typeid(ServiceGetLastScanValuesResponse),
         I64(11) + W(u"/cur") + I64(3) + I64(10000) + I64(4500) + I64(2),
         Check<ServiceGetLastScanValuesResponse>([](auto& r) {
             EXPECT_EQ(r.DetectionCount, 3);
             EXPECT_EQ(r.MaxProgress, 10000);
             EXPECT_EQ(r.Progress, 4500);
             EXPECT_EQ(r.InfectedObjectCount, 2);
         })},
        {"response", 35, typeid(ServiceArchiveScanRequestResponse), B(true)},
        {"response", 36, typeid(ServiceSuspiciousScanRequestResponse), B(false)},
        {"response", 37, typeid(ServiceSuggestedActionRequestResponse), I32(1)},
        {"response", 38, typeid(ServiceScanEmailSenderResponse), I32(-3)},
        {"response", 39, typeid(ServiceVerifyUninstallKeyResponse), B(true)},
        {"response", 40, typeid(ServiceSetRemoteAdminUrl), W(u"https://r")},
        {"response", 41, typeid(ServiceVerifySettingsPasswordResponse), B(true)},
        // Events.
        {"event", 1, typeid(ServiceTaskBeginEventArgument),
         I64(11) + I32(4) + I32(10000) + W(u"Q")},
        {"event", 2, typeid(ServiceScanTaskEndArgument),
         I64(11) + I32(4) + I32(10000) + I64(50) + I64(2) + I64(200) + I64(300),
         Check<ServiceScanTaskEndArgument>([](auto& r) {
             EXPECT_EQ(r.ScannedObjectCount, 50);
             EXPECT_EQ(r.StartTime, 200);
         })},
        {"event", 3, typeid(ServiceFileBeginEventArgument),
         I64(11) + I32(4) + I64(120) + W(u"/f") + I32(10000)},
        {"event", 4, typeid(ServiceFileEndEventArgument),
         I64(11) + I32(2) + I64(130) + W(u"/f") + B(true) + W(u"Mal") + B(true) + I32(100) +
             W(u"q1") + I64(1) + I32(10000) + I64(2) + I32(0),
         Check<ServiceFileEndEventArgument>([](auto& r) {
             EXPECT_EQ(r.InfectedObjectCount, 1);
             EXPECT_EQ(r.DetectionCount, 2);
             EXPECT_EQ(r.CompletionPercent, 100);
         })},
        {"event", 6, typeid(ServiceUpdateProgressArgument), I32(40)},
        {"event", 7, typeid(ServiceSendAnalysisStatusResponse), W(u"a1") + I32(2)},
        {"event", 9, typeid(ServiceTimerDutiesEventArguments), I32(1) + kTimer},
        {"event", 14, typeid(ServiceAnalysisEventArguments),
         I32(1) + kAnalysis + B(true) + B(true)},
        {"event", 15, typeid(ServiceGetRemovableDiskWhiteListEventArguments), I32(1) + kDiskListed},
        {"event", 16, typeid(ServiceShredderResponse), I32(1) + kShredEntry},
        {"event", 17, typeid(ServiceShredderStartTaskEventArgument), I64(11) + I32(1)},
        {"event", 18, typeid(ServiceShredderFileBeginEventArgument),
         I64(11) + W(u"/p") + I32(1) + W(u"d")},
        {"event", 19, typeid(ServiceShredderFileEndEventArgument),
         I64(11) + W(u"/p") + I32(2) + W(u"d")},
        {"event", 20, typeid(ServiceShredderEndTaskEventArgument), I64(11) + I32(2)},
        {"event", 21, typeid(ServiceDomainBlockEventArguments), I32(1) + kDomain},
        {"event", 22, typeid(ServiceHardwareChangedEventArgument),
         I32(2) + W(u"/media/a") + I32(0) + W(u"/media/b") + I32(1)},
        {"event", 23, typeid(ServiceScanTaskPauseEventArguments), I64(11) + B(true)},
        {"event", 24, typeid(ServiceUpdateEventArguments),
         I32(535) + I32(13) + I32(1) + I64(1300) + B(false) + W(u"") + W(u"") + I32(0)},
        {"event", 25, typeid(ServiceShredderDisksResponse),
         I32(1) + W(u"d1") + W(u"/mnt") + W(u"st") + I32(2),
         Check<ServiceShredderDisksResponse>([](auto& r) {
             EXPECT_EQ(r.Disks.at(0).Status, u"st");
             EXPECT_EQ(r.Disks.at(0).Method, 2);
         })},
        {"event", 26, typeid(ServiceQuarantineEventArgument),
         I32(1) + kQuarantine + B(false) + B(true)},
        {"event", 31, typeid(ServiceScanLogsEventArgument), I32(1) + kScanLog + B(false) + B(true),
         Check<ServiceScanLogsEventArgument>([](auto& r) {
             EXPECT_EQ(r.Items.at(0).StartDate, 200);
             EXPECT_EQ(r.Items.at(0).EndDate, 300);
             EXPECT_EQ(r.Items.at(0).Id, u"");
             EXPECT_TRUE(r.IsFirstPage);
         })},
        {"event", 32, typeid(ServiceScanLogDetailsEventArgument),
         I32(1) + kLogDetail + B(true) + B(false),
         Check<ServiceScanLogDetailsEventArgument>([](auto& r) {
             EXPECT_EQ(r.Items.at(0).QuarantineId, u"abc");
             EXPECT_EQ(r.Items.at(0).Action, 1);
             EXPECT_TRUE(r.IsLastPage);
         })},
        {"event", 33, typeid(ServiceGetWhiteListEventArgument), I32(1) + kWhiteList + B(true),
         Check<ServiceGetWhiteListEventArgument>([](auto& r) {
             EXPECT_EQ(r.Items.at(0).MD5Hash, u"");
             EXPECT_FALSE(r.Items.at(0).IsSentToRemote);
             EXPECT_FALSE(r.Items.at(0).IsRemoved);
         })},
        {"event", 34, typeid(ServiceSendFilesToVelnorEventArgument),
         I32(1) + W(u"second") + W(u"first") + B(true),
         Check<ServiceSendFilesToVelnorEventArgument>([](auto& r) {
             EXPECT_EQ(r.Items.at(0).Text1, u"first");
             EXPECT_EQ(r.Items.at(0).Text2, u"second");
             EXPECT_EQ(r.Items.at(0).Number, 0);
         })},
        {"event", 37, typeid(ServiceSendThreatsToRemoteEventArgument),
         I32(1) + W(u"q1") + W(u"/x") + W(u"Eicar") + I64(100) + I64(68) + W(u"d41d") + B(true) +
             B(false),
         Check<ServiceSendThreatsToRemoteEventArgument>(
             [](auto& r) { EXPECT_FALSE(r.Items.at(0).IsSigned); })},
        {"event", 38, typeid(ServiceSiteAddressBlockEventArguments), N("a.b")},
        {"event", 43, typeid(ShowRemoteMessageEventArguments), W(u"hello")},
        {"event", 44, typeid(ServiceRemovableDeviceProtectionResponse), B(true)},
        {"event", 45, typeid(ServiceGetTimerCountLimit), I32(30)},
        {"event", 46, typeid(ServiceStopScanResponse), B(true)},
        {"event", 47, typeid(ServiceWebThreatsEventArgument),
         I32(1) + kNetFilterLog + B(false) + B(true),
         Check<ServiceWebThreatsEventArgument>([](auto& r) {
             const NetFilterLog& log = r.Items.at(0);
             EXPECT_EQ(log.Address, "a.b");
             EXPECT_EQ(log.CreationTime, 800);
             EXPECT_EQ(log.DatabaseVersion, 900);
             EXPECT_EQ(log.ScanResultCode, 5);
             EXPECT_EQ(log.UrlScanResultCode, 6);
         })},
    };
    return rows;
}

// Reads the envelope, returns its argument (or null) and how many bytes it used.
template <class Envelope>
std::shared_ptr<ISerializable> ReadBack(const Bytes& bytes, uint64_t* used, Bytes* rewritten) {
    BinaryReader reader(Message(bytes));
    Envelope envelope;
    envelope.Deserialize(reader);
    *used = reader.Position();
    *rewritten = Of(SerializeMessage(envelope));
    return envelope.Argument;
}

TEST(KindsTest, EveryArgumentKindDecodesAndReencodesByteForByte) {
    for (const Row& row : Rows()) {
        SCOPED_TRACE(std::string(row.envelope) + " kind " + std::to_string(row.kind));
        const Bytes bytes = I32(row.kind) + row.argument;
        uint64_t used = 0;
        Bytes rewritten;
        std::shared_ptr<ISerializable> argument;
        const std::string envelope = row.envelope;
        if (envelope == "request") {
            argument = ReadBack<ServiceRequest>(bytes, &used, &rewritten);
        } else if (envelope == "response") {
            argument = ReadBack<ServiceResponse>(bytes, &used, &rewritten);
        } else {
            argument = ReadBack<ServiceEvent>(bytes, &used, &rewritten);
        }
        ASSERT_NE(argument, nullptr);
        EXPECT_EQ(typeid(*argument), row.type);
        EXPECT_EQ(used, bytes.size());
        EXPECT_EQ(ToHex(rewritten), ToHex(bytes));
        if (row.check) row.check(*argument);
        // Every shorter message is malformed, never an out-of-bounds read.
        for (size_t cut = 4; cut < bytes.size(); ++cut) {
            BinaryReader reader(Message(bytes.substr(0, cut)));
            if (envelope == "request") {
                ServiceRequest r;
                EXPECT_THROW(r.Deserialize(reader), MessageFormatError);
            } else if (envelope == "response") {
                ServiceResponse r;
                EXPECT_THROW(r.Deserialize(reader), MessageFormatError);
            } else {
                ServiceEvent r;
                EXPECT_THROW(r.Deserialize(reader), MessageFormatError);
            }
        }
    }
}

// The tables above name every kind that carries an argument; all others read as bare kinds.
TEST(KindsTest, KindsWithoutArgumentReadOnlyTheKind) {
    std::set<std::pair<std::string, int>> with_argument;
    for (const Row& row : Rows()) with_argument.insert({row.envelope, row.kind});
    for (int kind = -1; kind <= 110; ++kind) {
        SCOPED_TRACE(kind);
        const Bytes bytes = I32(kind) + I32(-1) + I32(-1);  // trailing bytes are ignored
        if (!with_argument.count({"request", kind})) {
            ServiceRequest request(Message(bytes));
            EXPECT_EQ(int(request.Kind), kind);
            EXPECT_EQ(request.Argument, nullptr);
        }
        if (!with_argument.count({"response", kind})) {
            BinaryReader reader(Message(bytes));
            ServiceResponse response;
            response.Deserialize(reader);
            EXPECT_EQ(response.Argument, nullptr);
            EXPECT_EQ(reader.Position(), 4u);
        }
        if (!with_argument.count({"event", kind})) {
            BinaryReader reader(Message(bytes));
            ServiceEvent event;
            event.Deserialize(reader);
            EXPECT_EQ(event.Argument, nullptr);
            EXPECT_EQ(reader.Position(), 4u);
        }
    }
}

TEST(KindsTest, SameBytesUnderTwoKindsGiveEqualArguments) {
    const Bytes argument = I32(1) + W(u"abc") + B(true);
    ServiceRequest restore(Message(I32(10) + argument));
    ServiceRequest remove(Message(I32(105) + argument));
    EXPECT_EQ(*restore.ArgumentAs<ServiceIdListActionRequest>(),
              *remove.ArgumentAs<ServiceIdListActionRequest>());
    EXPECT_EQ(Of(SerializeMessage(*restore.Argument)),
              Hex({1, 0, 0, 0, 3, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0, 1}));
}

TEST(KindsTest, ServiceBeginArgumentReadsAsTheClientClass) {
    ServiceScanTaskBeginArgument sent;
    sent.TaskId = 42;
    sent.Type = ScanTypeFull;
    sent.MaxProgress = 10000;
    sent.TaskName = u"Full";
    BinaryReader reader(ServiceEvent::MakeTaskBegin(sent));
    ServiceEvent event;
    event.Deserialize(reader);
    auto read = event.ArgumentAs<ServiceTaskBeginEventArgument>();
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->TaskId, 42);
    EXPECT_EQ(read->Type, ScanTypeFull);
    EXPECT_EQ(read->MaxProgress, 10000);
    EXPECT_EQ(read->TaskName, u"Full");
}

TEST(KindsTest, FixedFormsOfSmallRecords) {
    EXPECT_EQ(Of(SerializeMessage(ServiceScanFilesRequest())), I32(0) + I32(0));
    EXPECT_EQ(Of(SerializeMessage(ServiceLastScanLogWithTaskTypeResponse())), Bytes(49, '\0'));
    EXPECT_EQ(Of(SerializeMessage(ServiceQuarantineEventArgument())), Bytes(6, '\0'));
    EXPECT_EQ(Of(SerializeMessage(ServiceDigitalSignatureResponse())), Bytes(13, '\0'));
    EXPECT_EQ(Of(SerializeMessage(ServiceGetLastScanValuesResponse())), Bytes(44, '\0'));
    ServiceGetLogicalDrivesResponse drives;
    drives.Drives.push_back({.State = 3});
    EXPECT_EQ(Of(SerializeMessage(drives)), I32(1) + I32(0) + I32(0) + I32(3) + I32(0) + I64(0));

    ServiceSystemInfoRequest info;
    info.IncompleteOptions = true;
    info.ProgramVersion = 535;
    const SerializedObject bytes = SerializeMessage(info);
    EXPECT_EQ(bytes.Length(), 4u * 3 + 8 * 2 + 1 + 4 + 8 + 4 + 1 + 1 + 4 * 3 + 4);
    BinaryReader reader(bytes);
    ServiceSystemInfoRequest back;
    back.Deserialize(reader);
    EXPECT_FALSE(back.IncompleteOptions);
    EXPECT_EQ(back.ProgramVersion, 535);
}

// How a scan ended travels after the fields of the messages that carry logs and task ends,
// and only when some log or end did not run to its end: every other message keeps its
// bytes, a reader of the plain form reads "finished", and a tail that does not fit is
// ignored as any bytes after an argument are.
TEST(KindsTest, ScanEndStatesTravelInTheTailAlone) {
    struct Case {
        const char* name;
        const char* envelope;
        int32_t kind;
        Bytes plain;  // the message's own fields
        Bytes tail;   // with its logs (or its end) not finished
        std::function<std::vector<int32_t>(const ISerializable&)> states;
    };
    const auto logs = [](const auto& message) {
        std::vector<int32_t> states;
        for (const ScanLog& log : message.Items) states.push_back(log.EndState);
        return states;
    };
    const std::vector<Case> cases = {
        {"logs page", "event", 31, I32(2) + kScanLog + kScanLog + B(false) + B(true),
         I32(2) + I32(0) + I32(ScanEndServiceStopped),
         [&](const ISerializable& m) { return logs(dynamic_cast<const ServiceScanLogsEventArgument&>(m)); }},
        {"pending logs", "response", 24, I32(1) + kScanLog, I32(1) + I32(ScanEndStopped),
         [&](const ISerializable& m) {
             return logs(dynamic_cast<const ServiceScanLogsWithTaskTypeResponse&>(m));
         }},
        {"last log", "response", 29, kScanLog, I32(ScanEndCutShort),
         [](const ISerializable& m) {
             return std::vector<int32_t>{dynamic_cast<const ServiceLastScanLogWithTaskTypeResponse&>(m).Log.EndState};
         }},
        {"task end", "event", 2, I64(11) + I32(4) + I32(10000) + I64(50) + I64(2) + I64(200) + I64(300),
         I32(ScanEndFailed),
         [](const ISerializable& m) {
             return std::vector<int32_t>{dynamic_cast<const ServiceScanTaskEndArgument&>(m).EndState};
         }},
    };
    const auto read = [](const char* envelope, const Bytes& bytes) -> std::shared_ptr<ISerializable> {
        BinaryReader reader(Message(bytes));
        if (std::string(envelope) == "response") {
            ServiceResponse response;
            response.Deserialize(reader);
            return response.Argument;
        }
        ServiceEvent event;
        event.Deserialize(reader);
        return event.Argument;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes plain = I32(c.kind) + c.plain;
        // Told: read back, and written again byte for byte.
        std::shared_ptr<ISerializable> told = read(c.envelope, plain + c.tail);
        ASSERT_NE(told, nullptr);
        const std::vector<int32_t> states = c.states(*told);
        EXPECT_TRUE(std::any_of(states.begin(), states.end(), [](int32_t s) { return s != 0; }));
        EXPECT_EQ(ToHex(Of(SerializeMessage(*told))), ToHex(c.plain + c.tail));
        // Not told, or told in a tail that does not fit: every state finished, and the plain
        // bytes written again.
        std::vector<Bytes> ignored = {Bytes(), Bytes(1, '\1'), c.tail.substr(0, c.tail.size() - 1)};
        // A list's tail that counts one record more than the list.
        if (c.kind != 2 && c.kind != 29) ignored.push_back(I32(int32_t(c.tail.size() / 4)) + c.tail.substr(4));
        for (const Bytes& after : ignored) {
            std::shared_ptr<ISerializable> plainRead = read(c.envelope, plain + after);
            ASSERT_NE(plainRead, nullptr);
            for (int32_t state : c.states(*plainRead)) EXPECT_EQ(state, ScanEndFinished);
            EXPECT_EQ(ToHex(Of(SerializeMessage(*plainRead))), ToHex(c.plain));
        }
    }
}

TEST(KindsTest, PrivilegedKindsAreTold) {
    EXPECT_EQ(AccessOf(ServiceRequestKind::FullScan), RequestAccess::Open);
    EXPECT_EQ(AccessOf(ServiceRequestKind::GetSystemInfo), RequestAccess::Open);
    EXPECT_EQ(AccessOf(ServiceRequestKind::VerifySettingsPassword), RequestAccess::Open);
    EXPECT_EQ(AccessOf(ServiceRequestKind::DisableAllProtection), RequestAccess::Privileged);
    EXPECT_EQ(AccessOf(ServiceRequestKind::SetSettingsPassword), RequestAccess::Privileged);
    EXPECT_EQ(AccessOf(ServiceRequestKind::AddWhiteListEntries), RequestAccess::Privileged);
    EXPECT_EQ(AccessOf(ServiceRequestKind::StopUpdateDownload), RequestAccess::Privileged);
    EXPECT_EQ(AccessOf(ServiceRequestKind::StopScanTask), RequestAccess::TaskOwnerOrPrivileged);
    EXPECT_EQ(AccessOf(ServiceRequestKind{200}), RequestAccess::Open);
    EXPECT_TRUE(IsPrivilegedRequestKind(ServiceRequestKind::ShredFiles));
    EXPECT_FALSE(IsPrivilegedRequestKind(ServiceRequestKind::QuickScan));
    EXPECT_STREQ(KindName(ServiceRequestKind::VerifySettingsPassword), "VerifySettingsPassword");
    EXPECT_EQ(KindName(ServiceEventKind{5}), nullptr);
}

}  // namespace
