// The argument classes of every request, response and event, and the row records that the
// service database stores in the same shape.
//
// Each class lists its fields once, in wire order (ipc/fields.h); where a Part of the
// protocol sends fields in an order other than their declaration order, the list follows
// the wire. Several classes share one shape and differ only in name or in base (command
// argument or event argument); they are instances of one template here, each a distinct
// type. All are plain values: copyable, default-made with zero numbers, false bools and
// empty texts and lists. Not synchronised: one thread at a time per object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/fields.h"

// Scan type carried by the scan messages, the scan logs and the scheduled tasks.
enum ScanTypeConnector : int32_t {
    ScanTypeUndefined = 0,
    ScanTypeCustom = 1,
    ScanTypeRealTime = 2,
    ScanTypeRemovableDrives = 3,
    ScanTypeQuick = 4,
    ScanTypeFull = 5,
};

// How a scan task ended, as its scan log and its end event tell it (in their tails): whether
// it ran to its end, and what cut it short. 0 also for a task that runs, and for a log kept
// before end states were.
enum ScanEndState : int32_t {
    ScanEndFinished = 0,        // it ran to its end
    ScanEndStopped = 1,         // a user stopped it
    ScanEndServiceStopped = 2,  // the service stopped while it ran
    ScanEndCutShort = 3,        // the service ended without ending it (killed, crashed): so
                                // found at the service's next start
    ScanEndFailed = 4,          // an error ended it
    ScanEndNothingToScan = 5,   // it found nothing to scan (a full scan that found no local
                                // file system): no verdict on anything
};

namespace wire {

// Shapes that several classes share. Tag makes each use its own type.
template <class Tag, class Base = IServiceCommandArgument>
struct TaskIdArgument final : Message<TaskIdArgument<Tag, Base>, Base> {
    int64_t TaskId = 0;
    VELNOR_WIRE(TaskIdArgument, TaskId)
};

template <class Tag, class Base = IServiceCommandArgument>
struct EnabledFlag final : Message<EnabledFlag<Tag, Base>, Base> {
    bool IsEnabled = false;
    VELNOR_WIRE(EnabledFlag, IsEnabled)
};

template <class Tag>
struct ValidityAnswer final : Message<ValidityAnswer<Tag>, IServiceCommandArgument> {
    bool IsValid = false;
    VELNOR_WIRE(ValidityAnswer, IsValid)
};

// A list of records and nothing else.
template <class List, class Base>
struct ItemList final : Message<ItemList<List, Base>, Base> {
    List Items;
    VELNOR_WIRE(ItemList, Items)
};

// One page of a list that the service sends as a series of events.
template <class List>
struct ListPage final : Message<ListPage<List>, IServiceEventArgument> {
    List Items;
    bool IsLastPage = false;
    bool IsFirstPage = false;
    VELNOR_WIRE(ListPage, Items, IsLastPage, IsFirstPage)
};

}  // namespace wire

// ---- Scan tasks ---------------------------------------------------------------------------

struct ServiceScanFilesRequest final
    : wire::Message<ServiceScanFilesRequest, IServiceCommandArgument> {
    std::vector<std::u16string> Paths;
    std::u16string TaskName;
    VELNOR_WIRE(ServiceScanFilesRequest, Paths, TaskName)

    std::u16string GetName() const { return TaskName; }
    std::vector<std::u16string> GetPaths() const { return Paths; }
};

using ServiceScanTaskResponse = wire::TaskIdArgument<struct ScanTaskResponseTag>;
using ServiceGetLastScanValuesRequest = wire::TaskIdArgument<struct LastScanValuesTag>;

namespace wire {
template <class Tag>
struct TaskBegin final : Message<TaskBegin<Tag>, IServiceEventArgument> {
    int64_t TaskId = 0;
    int32_t Type = 0;
    int32_t MaxProgress = 0;
    std::u16string TaskName;
    VELNOR_WIRE(TaskBegin, TaskId, Type, MaxProgress, TaskName)
};
}  // namespace wire

// Event kind 1 as clients read it, and as the service writes it: one wire form.
using ServiceTaskBeginEventArgument = wire::TaskBegin<struct TaskBeginReadTag>;
using ServiceScanTaskBeginArgument = wire::TaskBegin<struct TaskBeginWriteTag>;

struct ServiceScanTaskEndArgument final
    : wire::Message<ServiceScanTaskEndArgument, IServiceEventArgument> {
    int64_t TaskId = 0;
    int32_t Type = 0;
    int32_t MaxProgress = 0;
    int64_t ScannedObjectCount = 0;
    int64_t InfectedObjectCount = 0;
    int64_t StartTime = 0;
    int64_t EndTime = 0;
    int32_t EndState = ScanEndFinished;  // ScanEndState
    VELNOR_WIRE(ServiceScanTaskEndArgument, TaskId, Type, MaxProgress, ScannedObjectCount,
                InfectedObjectCount, StartTime, EndTime)
    VELNOR_TAIL(ServiceScanTaskEndArgument, EndState)
};

struct ServiceFileBeginEventArgument final
    : wire::Message<ServiceFileBeginEventArgument, IServiceEventArgument> {
    int64_t TaskId = 0;
    int32_t Type = 0;
    int64_t Progress = 0;
    std::u16string Path;
    int32_t MaxProgress = 0;
    VELNOR_WIRE(ServiceFileBeginEventArgument, TaskId, Type, Progress, Path, MaxProgress)
};

// The ThreatName of a file end without its completion flag for a path a custom scan names
// that the service's scans leave out (its own folders: the install folder and the data
// folder), so that the one who named it learns why nothing was judged; any other file that
// ended unscanned has "Undefined".
inline constexpr std::u16string_view kFileEndLeftOut = u"LeftOut";

struct ServiceFileEndEventArgument final
    : wire::Message<ServiceFileEndEventArgument, IServiceEventArgument> {
    int64_t TaskId = 0;
    int32_t Type = 0;
    int64_t Progress = 0;
    std::u16string Path;
    bool IsInfected = false;
    std::u16string ThreatName;
    bool CompletionFlag = false;
    int32_t CompletionPercent = 0;
    std::u16string QuarantineId;
    int64_t InfectedObjectCount = 0;
    int32_t MaxProgress = 0;
    int64_t DetectionCount = 0;
    int32_t Action = 0;
    VELNOR_WIRE(ServiceFileEndEventArgument, TaskId, Type, Progress, Path, IsInfected, ThreatName,
                CompletionFlag, CompletionPercent, QuarantineId, InfectedObjectCount, MaxProgress,
                DetectionCount, Action)
};

struct ServiceManageScanTaskRequest final
    : wire::Message<ServiceManageScanTaskRequest, IServiceCommandArgument> {
    int64_t TaskId = 0;
    bool Pause = false;
    VELNOR_WIRE(ServiceManageScanTaskRequest, TaskId, Pause)
};

struct ServiceScanTaskPauseEventArguments final
    : wire::Message<ServiceScanTaskPauseEventArguments, IServiceEventArgument> {
    int64_t TaskId = 0;
    bool IsPaused = false;
    VELNOR_WIRE(ServiceScanTaskPauseEventArguments, TaskId, IsPaused)
};

struct ServiceStopScanResponse final
    : wire::Message<ServiceStopScanResponse, IServiceEventArgument> {
    bool StopRefused = false;
    VELNOR_WIRE(ServiceStopScanResponse, StopRefused)
};

struct ServiceStopProcessRequest final
    : wire::Message<ServiceStopProcessRequest, IServiceCommandArgument> {
    int32_t RequestKind = 0;
    VELNOR_WIRE(ServiceStopProcessRequest, RequestKind)
};

struct ServiceGetLastScanValuesResponse final
    : wire::Message<ServiceGetLastScanValuesResponse, IServiceCommandArgument> {
    int64_t TaskId = 0;
    int64_t DetectionCount = 0;
    int64_t InfectedObjectCount = 0;
    int64_t Progress = 0;
    int64_t MaxProgress = 0;
    std::u16string CurrentPath;
    VELNOR_WIRE(ServiceGetLastScanValuesResponse, TaskId, CurrentPath, DetectionCount, MaxProgress,
                Progress, InfectedObjectCount)
};

struct LogicalDriveInfo {
    std::u16string VolumeName;
    std::u16string RootPath;
    std::u16string Label;
    int64_t Reserved = 0;
    int32_t State = 0;
    VELNOR_WIRE(LogicalDriveInfo, VolumeName, RootPath, State, Label, Reserved)
};

struct ServiceGetLogicalDrivesResponse final
    : wire::Message<ServiceGetLogicalDrivesResponse, IServiceCommandArgument> {
    std::vector<LogicalDriveInfo> Drives;
    VELNOR_WIRE(ServiceGetLogicalDrivesResponse, Drives)
};

struct HardwareChangeEntry {
    std::u16string RootPath;
    int32_t State = 0;
    VELNOR_WIRE(HardwareChangeEntry, RootPath, State)
};

struct ServiceHardwareChangedEventArgument final
    : wire::Message<ServiceHardwareChangedEventArgument, IServiceEventArgument> {
    std::vector<HardwareChangeEntry> Drives;
    VELNOR_WIRE(ServiceHardwareChangedEventArgument, Drives)
};

// ---- Quarantine, whitelist and removable devices ------------------------------------------

// One quarantined file; also the Quarantine table row.
struct Quarantine {
    std::u16string Id;
    std::u16string Name;
    std::u16string Reason;
    int64_t Date = 0;
    int64_t Size = 0;
    bool IsSigned = false;
    std::u16string MD5Hash;
    VELNOR_WIRE(Quarantine, Id, Name, Reason, Date, Size, IsSigned, MD5Hash)
    VELNOR_WIRE_FORM(Quarantine, WithoutSignature, Id, Name, Reason, Date, Size, MD5Hash);
};

// One whitelist entry; also the WhiteList table row. Kind says what the row excludes (the
// table's column, never sent; the values of Velnor::Judging::ExclusionKind).
inline constexpr int32_t kExclusionOfPath = 0;          // whatever the path holds
inline constexpr int32_t kExclusionOfRestoredFile = 1;  // that path holding that content
struct WhiteListData {
    int32_t Id = 0;
    std::u16string FileName;
    int32_t WayOfAdding = 0;
    int64_t Date = 0;
    int64_t Size = 0;
    std::u16string MD5Hash;
    bool IsSentToRemote = false;
    bool IsRemoved = false;
    int32_t Kind = kExclusionOfPath;
    VELNOR_WIRE(WhiteListData, Id, FileName, WayOfAdding, Date, Size)
    VELNOR_KEPT(WhiteListData, MD5Hash, IsSentToRemote, IsRemoved, Kind)
};

// The WayOfAdding under which the exclusion listing (event 33) reports a restore's row, so
// that a client tells it from the rows that exclude whatever their path holds; the stored
// row keeps the value it was added with.
inline constexpr int32_t kWayOfAddingRestored = 4;

// One whitelisted removable volume; also the RemovableDiskWhiteList table row. Sent whole
// when a client adds entries, without VolumeGuidPath in the lists the service sends.
struct RemovableDiskWhiteListData {
    int32_t Id = 0;
    std::u16string DriveName;
    std::u16string SerialNumber;
    int64_t Date = 0;
    std::u16string VolumeGuidPath;
    VELNOR_WIRE(RemovableDiskWhiteListData, Id, DriveName, SerialNumber, Date, VolumeGuidPath)
    VELNOR_WIRE_FORM(RemovableDiskWhiteListData, Listed, Id, DriveName, SerialNumber, Date);
};

struct ServiceQuarantineData final : wire::Message<ServiceQuarantineData, IServiceCommandArgument> {
    std::vector<Quarantine> Items;
    bool RefreshList = false;
    VELNOR_WIRE(ServiceQuarantineData, Items, RefreshList)
};

using ServiceQuarantineEventArgument = wire::ListPage<std::vector<Quarantine>>;

struct ServiceIdListActionRequest final
    : wire::Message<ServiceIdListActionRequest, IServiceCommandArgument> {
    std::vector<std::u16string> Ids;
    bool RefreshList = false;
    VELNOR_WIRE(ServiceIdListActionRequest, Ids, RefreshList)
};

struct ServiceQuarantineRestoreLocationRequest final
    : wire::Message<ServiceQuarantineRestoreLocationRequest, IServiceCommandArgument> {
    std::vector<std::u16string> Ids;
    std::u16string Location;
    bool RefreshList = false;
    VELNOR_WIRE(ServiceQuarantineRestoreLocationRequest, Ids, Location, RefreshList)
};

struct ServiceWhiteListData final : wire::Message<ServiceWhiteListData, IServiceCommandArgument> {
    std::vector<WhiteListData> Items;
    bool RefreshList = false;
    VELNOR_WIRE(ServiceWhiteListData, Items, RefreshList)
};

struct ServiceGetWhiteListEventArgument final
    : wire::Message<ServiceGetWhiteListEventArgument, IServiceEventArgument> {
    std::vector<WhiteListData> Items;
    bool IsLastPage = false;
    VELNOR_WIRE(ServiceGetWhiteListEventArgument, Items, IsLastPage)
};

struct ServiceDoActionsWithIdRequest final
    : wire::Message<ServiceDoActionsWithIdRequest, IServiceCommandArgument> {
    int32_t Id = 0;
    VELNOR_WIRE(ServiceDoActionsWithIdRequest, Id)
};

using ServiceSetRemovableDiskWhiteListRequest =
    wire::ItemList<std::vector<RemovableDiskWhiteListData>, IServiceCommandArgument>;
using RemovableDiskWhiteList =
    wire::ListAs<RemovableDiskWhiteListData, RemovableDiskWhiteListData::Listed>;
using ServiceGetRemovableDiskWhiteListResponse =
    wire::ItemList<RemovableDiskWhiteList, IServiceCommandArgument>;
using ServiceGetRemovableDiskWhiteListEventArguments =
    wire::ItemList<RemovableDiskWhiteList, IServiceEventArgument>;

using ServiceRemovableDeviceProtectionResponse =
    wire::EnabledFlag<struct RemovableDeviceProtectionTag, IServiceEventArgument>;

// ---- Scan logs ----------------------------------------------------------------------------

// One scan task's log; also the ScanLogs table row. EndState (ScanEndState) travels in the
// tail of the messages that carry logs.
struct ScanLog {
    std::u16string Id;
    int64_t TaskId = 0;
    int64_t StartDate = 0;
    int64_t EndDate = 0;
    int32_t ScanType = 0;
    int64_t ScannedObjectsCount = 0;
    int64_t InfectedObjectsCount = 0;
    bool IsCompleted = false;
    std::u16string TaskName;
    bool IsSentToRemote = false;
    int32_t EndState = ScanEndFinished;
    VELNOR_WIRE(ScanLog, TaskId, StartDate, EndDate, ScanType, ScannedObjectsCount,
                InfectedObjectsCount, IsCompleted, TaskName)
    VELNOR_TAIL(ScanLog, EndState)
    VELNOR_KEPT(ScanLog, Id, IsSentToRemote)
};

// One detection of a task; also the ScanLogDetails table row. QuarantineId travels before
// Action.
struct ScanLogDetail {
    std::u16string UniqueId;
    int64_t TaskId = 0;
    std::u16string FileName;
    std::u16string MalwareName;
    bool ReservedFlag = false;
    int32_t Action = 0;
    std::u16string QuarantineId;
    int64_t CreationTime = 0;
    bool IsSentToRemote = false;
    int64_t Size = 0;
    std::u16string Fingerprint;
    int32_t ScanResultCode = 0;
    int32_t ScanResult = 0;
    int64_t Reserved = 0;
    VELNOR_WIRE(ScanLogDetail, TaskId, FileName, MalwareName, ReservedFlag, QuarantineId, Action,
                CreationTime)
    VELNOR_KEPT(ScanLogDetail, UniqueId, IsSentToRemote, Size, Fingerprint, ScanResultCode,
                ScanResult, Reserved)
};

using ServiceScanLogsEventArgument = wire::ListPage<std::vector<ScanLog>>;
using ServiceScanLogDetailsEventArgument = wire::ListPage<std::vector<ScanLogDetail>>;
using ServiceScanLogsWithTaskTypeResponse =
    wire::ItemList<std::vector<ScanLog>, IServiceCommandArgument>;

struct ServiceLastScanLogWithTaskTypeResponse final
    : wire::Message<ServiceLastScanLogWithTaskTypeResponse, IServiceCommandArgument> {
    ScanLog Log;
    VELNOR_WIRE(ServiceLastScanLogWithTaskTypeResponse, Log)
};

using ServiceGetScanLogDetailsRequest = wire::TaskIdArgument<struct ScanLogDetailsRequestTag>;
using ServiceCompleteScanTask = wire::TaskIdArgument<struct CompleteScanTaskTag>;

struct ServiceGetScanLogsWithTaskTypeRequest final
    : wire::Message<ServiceGetScanLogsWithTaskTypeRequest, IServiceCommandArgument> {
    int32_t ScanType = 0;
    VELNOR_WIRE(ServiceGetScanLogsWithTaskTypeRequest, ScanType)
};

struct ServiceScanLogsCountResponse final
    : wire::Message<ServiceScanLogsCountResponse, IServiceCommandArgument> {
    int32_t Count = 0;
    VELNOR_WIRE(ServiceScanLogsCountResponse, Count)
};

struct ServiceAllScanLogAvailableResponse final
    : wire::Message<ServiceAllScanLogAvailableResponse, IServiceCommandArgument> {
    bool IsAvailable = false;
    VELNOR_WIRE(ServiceAllScanLogAvailableResponse, IsAvailable)
};

// ---- Settings and system information ------------------------------------------------------

// The SystemInfo table row, and the versions and dates an update stores. No kind carries it.
struct ServiceSystemInfoRequest final
    : wire::Message<ServiceSystemInfoRequest, IServiceCommandArgument> {
    int32_t ProgramVersion = 0;
    int32_t DatabaseVersion = 0;
    int32_t BlackListVersion = 0;
    int64_t DatabaseDate = 0;
    int64_t ProgramDate = 0;
    bool IsAutoUpdateEnable = false;
    int32_t UpdatePeriod = 0;
    int64_t MaxFileSizeToBeScanned = 0;
    std::u16string FileTypesToBeScanned;
    bool IsScanAllRemovableDrivesEnabled = false;
    bool IsRealTimeScanActiveAtStart = false;
    std::u16string ReservedText1;
    std::u16string ReservedText2;
    std::u16string ReservedText3;
    int32_t ReservedValue = 0;
    bool IncompleteOptions = false;  // set by the database loader when an option was NULL
    VELNOR_WIRE(ServiceSystemInfoRequest, ProgramVersion, DatabaseVersion, BlackListVersion,
                DatabaseDate, ProgramDate, IsAutoUpdateEnable, UpdatePeriod, MaxFileSizeToBeScanned,
                FileTypesToBeScanned, IsScanAllRemovableDrivesEnabled, IsRealTimeScanActiveAtStart,
                ReservedText1, ReservedText2, ReservedText3, ReservedValue)
    VELNOR_KEPT(ServiceSystemInfoRequest, IncompleteOptions)
};

struct ServiceSystemInfoResponse final
    : wire::Message<ServiceSystemInfoResponse, IServiceCommandArgument> {
    int32_t ProgramVersion = 0;
    int32_t DatabaseVersion = 0;
    std::u16string SettingsPassword;
    int64_t ReservedDate1 = 0;
    int64_t DatabaseDate = 0;
    int64_t ReservedDate2 = 0;
    bool NotificationsDisabled = false;
    bool ComputerProtection = false;
    int64_t RealTimeStartTime = 0;
    std::u16string DeviceUniqueId;
    bool WebProtection = false;
    bool ProtectionSwitch3 = false;
    bool RemovableDeviceProtection = false;
    int32_t AlertTimeoutCount = 0;
    std::u16string ResetPassword;
    VELNOR_WIRE(ServiceSystemInfoResponse, ProgramVersion, DatabaseVersion, SettingsPassword,
                ReservedDate1, DatabaseDate, ReservedDate2, NotificationsDisabled,
                ComputerProtection, RealTimeStartTime, DeviceUniqueId, WebProtection,
                ProtectionSwitch3, RemovableDeviceProtection, AlertTimeoutCount, ResetPassword)
};

namespace wire {
template <class Tag>
struct TextValues final : Message<TextValues<Tag>, IServiceCommandArgument> {
    std::vector<std::u16string> Values;
    VELNOR_WIRE(TextValues, Values)
};
}  // namespace wire

using ServiceSaveSettingsRequest = wire::TextValues<struct SaveSettingsRequestTag>;
using ServiceOpenSettingsResponse = wire::TextValues<struct OpenSettingsResponseTag>;

struct ServiceSaveSettingsResponse final
    : wire::Message<ServiceSaveSettingsResponse, IServiceCommandArgument> {
    bool Result = false;
    VELNOR_WIRE(ServiceSaveSettingsResponse, Result)
};

struct ServiceUserPassword final : wire::Message<ServiceUserPassword, IServiceCommandArgument> {
    std::u16string Password;
    VELNOR_WIRE(ServiceUserPassword, Password)
};

struct ServiceAutoUpdateFeatures final
    : wire::Message<ServiceAutoUpdateFeatures, IServiceCommandArgument> {
    bool IsAutoUpdateEnable = false;
    int32_t UpdatePeriod = 0;
    VELNOR_WIRE(ServiceAutoUpdateFeatures, IsAutoUpdateEnable, UpdatePeriod)
};

struct ServiceMaxFileSizeToBeScanned final
    : wire::Message<ServiceMaxFileSizeToBeScanned, IServiceCommandArgument> {
    int64_t MaxFileSizeToBeScanned = 0;
    VELNOR_WIRE(ServiceMaxFileSizeToBeScanned, MaxFileSizeToBeScanned)
};

struct ServiceFileTypesToBeScanned final
    : wire::Message<ServiceFileTypesToBeScanned, IServiceCommandArgument> {
    std::u16string FileTypesToBeScanned;
    VELNOR_WIRE(ServiceFileTypesToBeScanned, FileTypesToBeScanned)
};

using ServiceRememberChoiseScanAllRemovableDrives = wire::EnabledFlag<struct RememberChoiceTag>;
using ServiceRealTimeScanActiveAtStart = wire::EnabledFlag<struct RealTimeAtStartTag>;
using ServiceArchiveScanRequestResponse = wire::EnabledFlag<struct ArchiveScanTag>;
using ServiceSuspiciousScanRequestResponse = wire::EnabledFlag<struct SuspiciousScanTag>;

struct ServiceSuggestedActionRequestResponse final
    : wire::Message<ServiceSuggestedActionRequestResponse, IServiceCommandArgument> {
    int32_t SuggestedAction = 0;
    VELNOR_WIRE(ServiceSuggestedActionRequestResponse, SuggestedAction)
};

struct DisableProtectionWithTimerActionRequest final
    : wire::Message<DisableProtectionWithTimerActionRequest, IServiceCommandArgument> {
    int32_t Minutes = 0;
    int32_t Switch = 0;
    VELNOR_WIRE(DisableProtectionWithTimerActionRequest, Minutes, Switch)
};

struct ServiceGetTimerCountLimit final
    : wire::Message<ServiceGetTimerCountLimit, IServiceEventArgument> {
    int32_t Limit = 0;
    VELNOR_WIRE(ServiceGetTimerCountLimit, Limit)
};

struct ServiceVerifyUninstallKeyRequest final
    : wire::Message<ServiceVerifyUninstallKeyRequest, IServiceCommandArgument> {
    std::u16string Key;
    VELNOR_WIRE(ServiceVerifyUninstallKeyRequest, Key)
};

using ServiceVerifyUninstallKeyResponse = wire::ValidityAnswer<struct UninstallKeyAnswerTag>;
// The answer to VerifySettingsPassword: whether the typed password is the settings password.
// The password itself never travels back to a client.
using ServiceVerifySettingsPasswordResponse =
    wire::ValidityAnswer<struct SettingsPasswordAnswerTag>;

// ---- Scheduled scans, shredder and analysis -----------------------------------------------

// One scheduled task; also the TimerDuty table row. Days travels after RepeatedCount.
struct ServiceSetTimerSettingsRequest final
    : wire::Message<ServiceSetTimerSettingsRequest, IServiceCommandArgument> {
    int32_t Id = 0;
    int32_t Type = 0;
    int32_t ScanType = 0;
    std::u16string TaskName;
    int32_t Work = 0;
    int32_t Location = 0;
    int64_t DateOfTask = 0;
    int64_t TimeOfTask = 0;
    int32_t IsNotWorking = 0;
    std::u16string TaskRepeatValue;
    std::vector<int32_t> Days;
    std::u16string TaskTimeInterval;
    int32_t RepeatedCount = 0;
    std::vector<std::u16string> CustomScanPaths;
    std::u16string TaskId;
    VELNOR_WIRE(ServiceSetTimerSettingsRequest, Id, Type, ScanType, TaskName, Work, Location,
                DateOfTask, TimeOfTask, IsNotWorking, TaskRepeatValue, TaskTimeInterval,
                RepeatedCount, Days, CustomScanPaths, TaskId)
};

namespace wire {
template <class Base>
struct TimerDuties final : Message<TimerDuties<Base>, Base> {
    std::vector<ServiceSetTimerSettingsRequest> Tasks;
    VELNOR_WIRE(TimerDuties, Tasks)
};
}  // namespace wire

using ServiceTimerDutiesResponse = wire::TimerDuties<IServiceCommandArgument>;
using ServiceTimerDutiesEventArguments = wire::TimerDuties<IServiceEventArgument>;

// A shred request, and the DataShredder table row. The lists of stored entries send each
// without Files.
struct ServiceSetShredderMethodsRequest final
    : wire::Message<ServiceSetShredderMethodsRequest, IServiceCommandArgument> {
    std::u16string Id;
    std::vector<std::u16string> Files;
    std::u16string PathName;
    std::u16string Status;
    int32_t Method = 0;
    VELNOR_WIRE(ServiceSetShredderMethodsRequest, Id, Files, PathName, Status, Method)
    VELNOR_WIRE_FORM(ServiceSetShredderMethodsRequest, Entry, Id, PathName, Status, Method);
};

namespace wire {
template <class Base>
struct ShredderEntries final : Message<ShredderEntries<Base>, Base> {
    ListAs<ServiceSetShredderMethodsRequest, ServiceSetShredderMethodsRequest::Entry> Entries;
    VELNOR_WIRE(ShredderEntries, Entries)
};
}  // namespace wire

using ServiceShredderResponse = wire::ShredderEntries<IServiceEventArgument>;
using ServiceGetShredderFilesResponse = wire::ShredderEntries<IServiceCommandArgument>;

// A disk to wipe. A request names it without Id (PathName, Method, Status); the answer
// sends all four.
struct ShredderDiskEntry {
    std::u16string Id;
    std::u16string PathName;
    std::u16string Status;
    int32_t Method = 0;
    VELNOR_WIRE(ShredderDiskEntry, Id, PathName, Status, Method)
    VELNOR_WIRE_FORM(ShredderDiskEntry, Requested, PathName, Method, Status);
};

struct ServiceShredderDisksRequest final
    : wire::Message<ServiceShredderDisksRequest, IServiceCommandArgument> {
    wire::ListAs<ShredderDiskEntry, ShredderDiskEntry::Requested> Disks;
    VELNOR_WIRE(ServiceShredderDisksRequest, Disks)
};

struct ServiceShredderDisksResponse final
    : wire::Message<ServiceShredderDisksResponse, IServiceEventArgument> {
    ServiceShredderDisksResponse() = default;
    explicit ServiceShredderDisksResponse(std::vector<ShredderDiskEntry> disks)
        : Disks(std::move(disks)) {}
    std::vector<ShredderDiskEntry> Disks;
    VELNOR_WIRE(ServiceShredderDisksResponse, Disks)
};

namespace wire {
template <class Tag>
struct ShredderTask final : Message<ShredderTask<Tag>, IServiceEventArgument> {
    int64_t TaskId = 0;
    int32_t Value = 0;
    VELNOR_WIRE(ShredderTask, TaskId, Value)
};
template <class Tag>
struct ShredderFile final : Message<ShredderFile<Tag>, IServiceEventArgument> {
    int64_t TaskId = 0;
    std::u16string Path;
    int32_t Value = 0;
    std::u16string Detail;
    VELNOR_WIRE(ShredderFile, TaskId, Path, Value, Detail)
};
}  // namespace wire

using ServiceShredderStartTaskEventArgument = wire::ShredderTask<struct ShredderStartTag>;
using ServiceShredderEndTaskEventArgument = wire::ShredderTask<struct ShredderEndTag>;
using ServiceShredderFileBeginEventArgument = wire::ShredderFile<struct ShredderFileBeginTag>;
using ServiceShredderFileEndEventArgument = wire::ShredderFile<struct ShredderFileEndTag>;

// One analysis submission; also the Analysis table row.
struct ServiceSendToAnalysisRequest final
    : wire::Message<ServiceSendToAnalysisRequest, IServiceCommandArgument> {
    std::u16string Id;
    std::u16string FileName;
    std::u16string Email;
    std::u16string Symptoms;
    std::u16string Description;
    std::u16string Source;
    std::u16string SiteAddress;
    int32_t WebSiteType = 0;
    std::u16string ApplicationName;
    std::u16string ApplicationGoal;
    int32_t AnalysisType = 0;
    int64_t Size = 0;
    int64_t Date = 0;
    int32_t AnalysisStatus = 0;
    std::u16string AnalysisUniqueId;
    bool IsQuarantineItem = false;
    VELNOR_WIRE(ServiceSendToAnalysisRequest, Id, FileName, Email, Symptoms, Description, Source,
                SiteAddress, WebSiteType, ApplicationName, ApplicationGoal, AnalysisType, Size,
                Date, AnalysisStatus, AnalysisUniqueId, IsQuarantineItem)
};

using ServiceAnalysisEventArguments = wire::ListPage<std::vector<ServiceSendToAnalysisRequest>>;
using ServiceAnalysisResponse =
    wire::ItemList<std::vector<ServiceSendToAnalysisRequest>, IServiceCommandArgument>;

struct ServiceSendAnalysisStatusResponse final
    : wire::Message<ServiceSendAnalysisStatusResponse, IServiceEventArgument> {
    std::u16string Id;
    int32_t AnalysisStatus = 0;
    VELNOR_WIRE(ServiceSendAnalysisStatusResponse, Id, AnalysisStatus)
};

// ---- Updates, web, mail, signatures and remote administration -----------------------------

// One blocked web address; also the NetFilterLogs table row. Addresses are UTF-8 bytes.
struct NetFilterLog {
    std::u16string Id;
    std::string Address;
    int32_t UrlScanResultCode = 0;
    int64_t CreationTime = 0;
    bool IsSentToRemote = false;
    int32_t ScanResultCode = 0;
    int64_t DatabaseVersion = 0;
    int64_t Reserved = 0;
    VELNOR_WIRE(NetFilterLog, Id, Address, CreationTime, DatabaseVersion, Reserved, IsSentToRemote,
                ScanResultCode, UrlScanResultCode)
};

struct DomainEntry {
    int32_t Id = 0;
    std::string Url;
    int64_t Date = 0;
    VELNOR_WIRE(DomainEntry, Id, Url, Date)
};

// Text2 travels before Text1; Number and Text3 stay local.
struct FileSubmissionEntry {
    int32_t Number = 0;
    std::u16string Text1;
    std::u16string Text2;
    std::u16string Text3;
    VELNOR_WIRE(FileSubmissionEntry, Text2, Text1)
    VELNOR_KEPT(FileSubmissionEntry, Number, Text3)
};

struct ServiceUpdateProgressArgument final
    : wire::Message<ServiceUpdateProgressArgument, IServiceEventArgument> {
    int32_t Percent = 0;
    VELNOR_WIRE(ServiceUpdateProgressArgument, Percent)
};

struct ServiceUpdateEventArguments final
    : wire::Message<ServiceUpdateEventArguments, IServiceEventArgument> {
    int32_t ProgramVersion = 0;
    int32_t DatabaseVersion = 0;
    int32_t BlackListVersion = 0;
    int64_t DatabaseDate = 0;
    bool ReservedFlag = false;
    std::u16string ReservedText1;
    std::u16string ReservedText2;
    int32_t ReservedValue = 0;
    VELNOR_WIRE(ServiceUpdateEventArguments, ProgramVersion, DatabaseVersion, BlackListVersion,
                DatabaseDate, ReservedFlag, ReservedText1, ReservedText2, ReservedValue)
};

using ServiceWebThreatsEventArgument = wire::ListPage<std::vector<NetFilterLog>>;

namespace wire {
template <class Base>
struct AddressArgument final : Message<AddressArgument<Base>, Base> {
    std::string Address;
    VELNOR_WIRE(AddressArgument, Address)
};
template <class Base>
struct DomainBlockList final : Message<DomainBlockList<Base>, Base> {
    std::vector<DomainEntry> Entries;
    VELNOR_WIRE(DomainBlockList, Entries)
};
}  // namespace wire

using ServiceSiteAddressBlockEventArguments = wire::AddressArgument<IServiceEventArgument>;
using ServiceDomainBlockRequest = wire::AddressArgument<IServiceCommandArgument>;
using ServiceDomainBlockResponse = wire::DomainBlockList<IServiceCommandArgument>;
using ServiceDomainBlockEventArguments = wire::DomainBlockList<IServiceEventArgument>;

struct ServiceScanEmailSenderRequest final
    : wire::Message<ServiceScanEmailSenderRequest, IServiceCommandArgument> {
    std::u16string SenderAddress;
    VELNOR_WIRE(ServiceScanEmailSenderRequest, SenderAddress)
};

struct ServiceScanEmailSenderResponse final
    : wire::Message<ServiceScanEmailSenderResponse, IServiceCommandArgument> {
    int32_t Verdict = 0;
    VELNOR_WIRE(ServiceScanEmailSenderResponse, Verdict)
};

struct ServiceDigitalSignatureRequest final
    : wire::Message<ServiceDigitalSignatureRequest, IServiceCommandArgument> {
    std::u16string Path;
    VELNOR_WIRE(ServiceDigitalSignatureRequest, Path)
};

struct ServiceDigitalSignatureResponse final
    : wire::Message<ServiceDigitalSignatureResponse, IServiceCommandArgument> {
    bool IsValid = false;
    std::u16string IssuedBy;
    std::u16string IssuedTo;
    std::vector<uint8_t> SerialNumber;
    VELNOR_WIRE(ServiceDigitalSignatureResponse, IsValid, IssuedBy, IssuedTo, SerialNumber)
};

struct ServiceSendFilesToVelnorEventArgument final
    : wire::Message<ServiceSendFilesToVelnorEventArgument, IServiceEventArgument> {
    std::vector<FileSubmissionEntry> Items;
    bool Flag = false;
    VELNOR_WIRE(ServiceSendFilesToVelnorEventArgument, Items, Flag)
};

using ServiceSendThreatsToRemoteEventArgument =
    wire::ListPage<wire::ListAs<Quarantine, Quarantine::WithoutSignature>>;

struct ShowRemoteMessageEventArguments final
    : wire::Message<ShowRemoteMessageEventArguments, IServiceEventArgument> {
    std::u16string Message;
    VELNOR_WIRE(ShowRemoteMessageEventArguments, Message)
};

struct ServiceSetRemoteAdminUrl final
    : wire::Message<ServiceSetRemoteAdminUrl, IServiceCommandArgument> {
    std::u16string Url;
    VELNOR_WIRE(ServiceSetRemoteAdminUrl, Url)
};

// ---- Stored-value record ------------------------------------------------------------------

// One text in the form the service's stored-value codec keeps as hexadecimal: the wide
// string alone. Never travels on a pipe.
class ServiceEncrptionStruct final : public ISerializable {
  public:
    ServiceEncrptionStruct() = default;
    explicit ServiceEncrptionStruct(std::u16string value) : Value(std::move(value)) {}
    // Reads the record from serialised bytes; MessageFormatError when they are malformed.
    ServiceEncrptionStruct(const void* bytes, uint64_t length);

    void Serialize(BinaryWriter& writer) const override;
    // Reads the text and drops its trailing NUL units.
    void Deserialize(BinaryReader& reader) override;

    std::u16string Value;
    VELNOR_WIRE(ServiceEncrptionStruct, Value)
};
