// The kind tables of the three envelopes: each kind's number, name and argument class, and
// for requests who may ask for it. One table per envelope; the enumerations, the readers'
// argument factories, the builders' type checks and the access rule are all made from it.
#pragma once

#include <cstdint>

#include "ipc/messages.h"

// Who may make a request of a kind. Privileged kinds (turning protection, notifications or
// quarantine off; stopping the machine's own work, the update download; adding exclusions;
// quarantining, restoring, deleting, shredding, wiping; submitting for analysis; storing
// settings, passwords, remote data or scheduled tasks; verifying an uninstall key) are
// honoured only for uid 0 or members of the admin group.
// Kinds that act on a running scan task are open to the peer that started the task and
// privileged otherwise; the dispatcher knows who started what.
enum class RequestAccess { Open, Privileged, TaskOwnerOrPrivileged };

// X(number, enumerator, argument class or void, access)
#define VELNOR_REQUEST_KINDS(X)                                                                 \
    X(3, ApplyUpdatesNow, void, Open)                                                           \
    X(4, ScanFiles, ServiceScanFilesRequest, Open)                                              \
    X(5, SaveSettings, ServiceSaveSettingsRequest, Privileged)                                  \
    X(9, PageQuarantineList, void, Open)                                                        \
    X(10, RestoreQuarantineItems, ServiceIdListActionRequest, Privileged)                       \
    X(11, RestoreQuarantineItemToLocation, ServiceQuarantineRestoreLocationRequest, Privileged) \
    X(12, RestoreQuarantineItemsEx, ServiceIdListActionRequest, Privileged)                     \
    X(13, DeleteQuarantineItems, ServiceIdListActionRequest, Privileged)                        \
    X(14, SendQuarantineItemsToAnalysis, ServiceIdListActionRequest, Privileged)                \
    X(15, QuarantineFiles, ServiceQuarantineData, Privileged)                                   \
    X(16, DisableAllProtection, void, Privileged)                                               \
    X(17, DisableProtectionWithTimer, DisableProtectionWithTimerActionRequest, Privileged)      \
    X(18, EnableAllProtection, void, Open)                                                      \
    X(19, EnableAllProtectionNotify, void, Open)                                                \
    X(20, DisableNotifications, void, Privileged)                                               \
    X(21, DisableNotificationsNotify, void, Privileged)                                         \
    X(22, EnableNotifications, void, Open)                                                      \
    X(23, EnableNotificationsNotify, void, Open)                                                \
    X(24, GetLogicalDrives, void, Open)                                                         \
    X(25, GetRemovableDiskWhiteList, void, Open)                                                \
    X(26, DeleteRemovableDiskWhiteListEntry, ServiceDoActionsWithIdRequest, Privileged)         \
    X(27, SetRemovableDiskWhiteList, ServiceSetRemovableDiskWhiteListRequest, Privileged)       \
    X(28, ScanRemovableDrives, ServiceScanFilesRequest, Open)                                   \
    X(29, QuickScan, void, Open)                                                                \
    X(30, FullScan, void, Open)                                                                 \
    X(31, EnableQuarantine, void, Open)                                                         \
    X(32, DisableQuarantine, void, Privileged)                                                  \
    X(33, SendToAnalysis, ServiceSendToAnalysisRequest, Privileged)                             \
    X(34, SaveScheduledScan, ServiceSetTimerSettingsRequest, Privileged)                        \
    X(35, ShredFiles, ServiceSetShredderMethodsRequest, Privileged)                             \
    X(36, GetSystemInfo, void, Open)                                                            \
    X(37, GetScheduledScans, void, Open)                                                        \
    X(38, DeleteScheduledScan, ServiceDoActionsWithIdRequest, Privileged)                       \
    X(39, PageAnalysisList, void, Open)                                                         \
    X(40, AddWhiteListEntries, ServiceWhiteListData, Privileged)                                \
    X(41, WhiteListEntryAction, ServiceDoActionsWithIdRequest, Privileged)                      \
    X(42, WhiteListPathAction, ServiceDoActionsWithIdRequest, Privileged)                       \
    X(43, PageWhiteList, void, Open)                                                            \
    X(44, SetSettingsPassword, ServiceUserPassword, Privileged)                                 \
    X(45, GetShredderFiles, void, Open)                                                         \
    X(46, DomainBlock, ServiceDomainBlockRequest, Privileged)                                   \
    X(48, Unhandled48, ServiceDoActionsWithIdRequest, Open)                                     \
    X(49, PauseResumeScanTask, ServiceManageScanTaskRequest, TaskOwnerOrPrivileged)             \
    X(50, StopScanTask, ServiceManageScanTaskRequest, TaskOwnerOrPrivileged)                    \
    X(51, WipeDisks, ServiceShredderDisksRequest, Privileged)                                   \
    X(52, GetLogicalDrivesFiltered, void, Open)                                                 \
    X(53, StopUpdateDownload, void, Privileged)                                                 \
    X(54, CheckForUpdates, void, Open)                                                          \
    X(55, ReportUpdateFailed, void, Privileged)                                                 \
    X(56, BroadcastEvent29, void, Privileged)                                                   \
    X(57, GetLogicalDrivesAlt, void, Open)                                                      \
    X(58, DisableAllProtectionNotify, void, Privileged)                                         \
    X(59, PageScanLogs, void, Open)                                                             \
    X(60, PageScanLogDetails, ServiceGetScanLogDetailsRequest, Open)                            \
    X(61, SetAutoUpdateFeatures, ServiceAutoUpdateFeatures, Privileged)                         \
    X(62, GetAutoUpdateFeatures, void, Open)                                                    \
    X(63, SetMaxFileSizeToBeScanned, ServiceMaxFileSizeToBeScanned, Privileged)                 \
    X(64, SetFileTypesToBeScanned, ServiceFileTypesToBeScanned, Privileged)                     \
    X(65, GetMaxFileSizeToBeScanned, void, Open)                                                \
    X(66, GetFileTypesToBeScanned, void, Open)                                                  \
    X(67, GetScanLogsWithTaskType, ServiceGetScanLogsWithTaskTypeRequest, Open)                 \
    X(68, CompleteScanTask, ServiceCompleteScanTask, Open)                                      \
    X(70, GetRememberChoiceScanAllRemovableDrives, void, Open)                                  \
    X(71, SetRememberChoiceScanAllRemovableDrives, ServiceRememberChoiseScanAllRemovableDrives, \
      Privileged)                                                                               \
    X(72, GetRealTimeScanActiveAtStart, void, Open)                                             \
    X(73, SetRealTimeScanActiveAtStart, ServiceRealTimeScanActiveAtStart, Privileged)           \
    X(74, SaveScanSettings, void, Privileged)                                                   \
    X(77, GetLastScanLogWithTaskType, ServiceGetScanLogsWithTaskTypeRequest, Open)              \
    X(78, GetDigitalSignature, ServiceDigitalSignatureRequest, Open)                            \
    X(79, GetScanLogsCount, void, Open)                                                         \
    X(81, PageAllScanLogDetails, void, Open)                                                    \
    X(82, GetAllScanLogAvailable, void, Open)                                                   \
    X(84, GetLastScanValues, ServiceGetLastScanValuesRequest, Open)                             \
    X(85, Unhandled85, ServiceIdListActionRequest, Open)                                        \
    X(86, SetArchiveScan, ServiceArchiveScanRequestResponse, Privileged)                        \
    X(87, GetArchiveScan, void, Open)                                                           \
    X(88, SetSuspiciousScan, ServiceSuspiciousScanRequestResponse, Privileged)                  \
    X(89, GetSuspiciousScan, void, Open)                                                        \
    X(90, SetSuggestedAction, ServiceSuggestedActionRequestResponse, Privileged)                \
    X(91, GetSuggestedAction, void, Open)                                                       \
    X(92, ScanEmailSender, ServiceScanEmailSenderRequest, Open)                                 \
    X(93, DisableWebProtection, void, Privileged)                                               \
    X(94, EnableWebProtection, void, Open)                                                      \
    X(95, DisableProtectionSwitch3, void, Privileged)                                           \
    X(96, EnableProtectionSwitch3, void, Open)                                                  \
    X(97, VerifyUninstallKey, ServiceVerifyUninstallKeyRequest, Privileged)                     \
    X(98, SetRemoteAdminUrl, ServiceSetRemoteAdminUrl, Privileged)                              \
    X(99, GetRemoteAdminUrl, void, Open)                                                        \
    X(100, SetScanTaskFlag, ServiceManageScanTaskRequest, TaskOwnerOrPrivileged)                \
    X(102, PageWebThreats, void, Open)                                                          \
    X(103, DeleteAllQuarantine, void, Privileged)                                               \
    X(104, StopProcess, ServiceStopProcessRequest, Open)                                        \
    X(105, DeleteWebThreatLogEntries, ServiceIdListActionRequest, Privileged)                   \
    X(106, DeleteAllWebThreatLogEntries, void, Privileged)                                      \
    X(107, VerifySettingsPassword, ServiceUserPassword, Open)

// X(number, enumerator, argument class or void)
#define VELNOR_RESPONSE_KINDS(X)                                                             \
    X(2, SaveSettings, ServiceSaveSettingsResponse)                                          \
    X(3, OpenSettings, ServiceOpenSettingsResponse)                                          \
    X(4, AllProtectionDisabled, void)                                                        \
    X(5, AllProtectionEnabled, void)                                                         \
    X(6, NotificationsEnabled, void)                                                         \
    X(7, NotificationsDisabled, void)                                                        \
    X(8, QuarantineEnabled, void)                                                            \
    X(9, QuarantineDisabled, void)                                                           \
    X(10, TimerDuties, ServiceTimerDutiesResponse)                                           \
    X(11, SystemInfo, ServiceSystemInfoResponse)                                             \
    X(12, LogicalDrives, ServiceGetLogicalDrivesResponse)                                    \
    X(13, RemovableDiskWhiteList, ServiceGetRemovableDiskWhiteListResponse)                  \
    X(14, Analysis, ServiceAnalysisResponse)                                                 \
    X(15, WhiteListData, ServiceWhiteListData)                                               \
    X(16, UserPassword, ServiceUserPassword)                                                 \
    X(17, ShredderFiles, ServiceGetShredderFilesResponse)                                    \
    X(18, DomainBlock, ServiceDomainBlockResponse)                                           \
    X(19, ScanTask, ServiceScanTaskResponse)                                                 \
    X(20, LogicalDrivesFiltered, ServiceGetLogicalDrivesResponse)                            \
    X(21, AutoUpdateFeatures, ServiceAutoUpdateFeatures)                                     \
    X(22, MaxFileSizeToBeScanned, ServiceMaxFileSizeToBeScanned)                             \
    X(23, FileTypesToBeScanned, ServiceFileTypesToBeScanned)                                 \
    X(24, ScanLogsWithTaskType, ServiceScanLogsWithTaskTypeResponse)                         \
    X(26, RememberChoiceScanAllRemovableDrives, ServiceRememberChoiseScanAllRemovableDrives) \
    X(27, RealTimeScanActiveAtStart, ServiceRealTimeScanActiveAtStart)                       \
    X(29, LastScanLogWithTaskType, ServiceLastScanLogWithTaskTypeResponse)                   \
    X(30, DigitalSignature, ServiceDigitalSignatureResponse)                                 \
    X(31, ScanLogsCount, ServiceScanLogsCountResponse)                                       \
    X(33, AllScanLogAvailable, ServiceAllScanLogAvailableResponse)                           \
    X(34, LastScanValues, ServiceGetLastScanValuesResponse)                                  \
    X(35, ArchiveScan, ServiceArchiveScanRequestResponse)                                    \
    X(36, SuspiciousScan, ServiceSuspiciousScanRequestResponse)                              \
    X(37, SuggestedAction, ServiceSuggestedActionRequestResponse)                            \
    X(38, ScanEmailSender, ServiceScanEmailSenderResponse)                                   \
    X(39, VerifyUninstallKey, ServiceVerifyUninstallKeyResponse)                             \
    X(40, RemoteAdminUrl, ServiceSetRemoteAdminUrl)                                          \
    X(41, VerifySettingsPassword, ServiceVerifySettingsPasswordResponse)

// X(number, enumerator, argument class or void)
#define VELNOR_EVENT_KINDS(X)                                                     \
    X(1, TaskBegin, ServiceTaskBeginEventArgument)                                \
    X(2, TaskEnd, ServiceScanTaskEndArgument)                                     \
    X(3, FileBegin, ServiceFileBeginEventArgument)                                \
    X(4, FileEnd, ServiceFileEndEventArgument)                                    \
    X(6, UpdateProgress, ServiceUpdateProgressArgument)                           \
    X(7, AnalysisStatus, ServiceSendAnalysisStatusResponse)                       \
    X(8, NoUpdate, void)                                                          \
    X(9, TimerDutiesChanged, ServiceTimerDutiesEventArguments)                    \
    X(10, AllProtectionEnabled, void)                                             \
    X(11, AllProtectionDisabled, void)                                            \
    X(12, NotificationsDisabled, void)                                            \
    X(13, NotificationsEnabled, void)                                             \
    X(14, AnalysisPage, ServiceAnalysisEventArguments)                            \
    X(15, RemovableDiskWhiteList, ServiceGetRemovableDiskWhiteListEventArguments) \
    X(16, ShredderResult, ServiceShredderResponse)                                \
    X(17, ShredderTaskStart, ServiceShredderStartTaskEventArgument)               \
    X(18, ShredderFileBegin, ServiceShredderFileBeginEventArgument)               \
    X(19, ShredderFileEnd, ServiceShredderFileEndEventArgument)                   \
    X(20, ShredderTaskEnd, ServiceShredderEndTaskEventArgument)                   \
    X(21, DomainBlock, ServiceDomainBlockEventArguments)                          \
    X(22, HardwareChanged, ServiceHardwareChangedEventArgument)                   \
    X(23, ScanTaskPaused, ServiceScanTaskPauseEventArguments)                     \
    X(24, UpdateApplied, ServiceUpdateEventArguments)                             \
    X(25, DiskWipeResult, ServiceShredderDisksResponse)                           \
    X(26, QuarantinePage, ServiceQuarantineEventArgument)                         \
    X(27, UpdateFailed, void)                                                     \
    X(28, UpdateAvailable, void)                                                  \
    X(29, Event29, void)                                                          \
    X(31, ScanLogsPage, ServiceScanLogsEventArgument)                             \
    X(32, ScanLogDetailsPage, ServiceScanLogDetailsEventArgument)                 \
    X(33, WhiteListPage, ServiceGetWhiteListEventArgument)                        \
    X(34, SendFilesToVelnor, ServiceSendFilesToVelnorEventArgument)               \
    X(35, ConnectionBroken, void)                                                 \
    X(37, SendThreatsToRemote, ServiceSendThreatsToRemoteEventArgument)           \
    X(38, SiteBlocked, ServiceSiteAddressBlockEventArguments)                     \
    X(39, WebProtectionEnabled, void)                                             \
    X(40, WebProtectionDisabled, void)                                            \
    X(41, ProtectionSwitch3Enabled, void)                                         \
    X(42, ProtectionSwitch3Disabled, void)                                        \
    X(43, ShowRemoteMessage, ShowRemoteMessageEventArguments)                     \
    X(44, RemovableDeviceProtection, ServiceRemovableDeviceProtectionResponse)    \
    X(45, AlertTimeoutLimit, ServiceGetTimerCountLimit)                           \
    X(46, ScanStopped, ServiceStopScanResponse)                                   \
    X(47, WebThreatsPage, ServiceWebThreatsEventArgument)                         \
    X(48, AskScanRemovableDrives, void)                                            \
    X(49, UpdatesNotSetUp, void)

#define VELNOR_KIND_ENUMERATOR_(number, name, ...) name = number,

// Values outside the tables are legal on the wire: an envelope keeps any number.
enum class ServiceRequestKind : int32_t { VELNOR_REQUEST_KINDS(VELNOR_KIND_ENUMERATOR_) };
enum class ServiceResponseKind : int32_t { VELNOR_RESPONSE_KINDS(VELNOR_KIND_ENUMERATOR_) };
enum class ServiceEventKind : int32_t { VELNOR_EVENT_KINDS(VELNOR_KIND_ENUMERATOR_) };

// The argument class a kind carries (void for none), for checking builders at compile time.
template <ServiceRequestKind K>
struct RequestArgument {
    using type = void;
};
template <ServiceResponseKind K>
struct ResponseArgument {
    using type = void;
};
template <ServiceEventKind K>
struct EventArgument {
    using type = void;
};

#define VELNOR_KIND_ARGUMENT_(Trait, Enum, number, name, Class, ...) \
    template <>                                                      \
    struct Trait<Enum::name> {                                       \
        using type = Class;                                          \
    };
#define VELNOR_REQUEST_ARGUMENT_(number, name, Class, ...) \
    VELNOR_KIND_ARGUMENT_(RequestArgument, ServiceRequestKind, number, name, Class)
#define VELNOR_RESPONSE_ARGUMENT_(number, name, Class) \
    VELNOR_KIND_ARGUMENT_(ResponseArgument, ServiceResponseKind, number, name, Class)
#define VELNOR_EVENT_ARGUMENT_(number, name, Class) \
    VELNOR_KIND_ARGUMENT_(EventArgument, ServiceEventKind, number, name, Class)
VELNOR_REQUEST_KINDS(VELNOR_REQUEST_ARGUMENT_)
VELNOR_RESPONSE_KINDS(VELNOR_RESPONSE_ARGUMENT_)
VELNOR_EVENT_KINDS(VELNOR_EVENT_ARGUMENT_)

// Who may ask for a request kind; kinds outside the table are Open (they get the empty
// reply whoever asks).
RequestAccess AccessOf(ServiceRequestKind kind) noexcept;
// True for every kind that is not open to every local user.
inline bool IsPrivilegedRequestKind(ServiceRequestKind kind) noexcept {
    return AccessOf(kind) != RequestAccess::Open;
}

// The enumerator's name ("ScanFiles"), or nullptr for a number outside the table; for logs.
const char* KindName(ServiceRequestKind kind) noexcept;
const char* KindName(ServiceResponseKind kind) noexcept;
const char* KindName(ServiceEventKind kind) noexcept;
