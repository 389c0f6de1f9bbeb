// The automation contract of libVelnor.Connector.so: the creatable class Connector, its
// default interface IConnector, its event interface _IConnectorEvents and the result and
// event-argument objects, with their identifiers and member numbers (DISPIDs).
//
// Every interface is an IDispatch whose vtable holds its methods in the order listed, after
// those of its base. Properties are read-only getters named get_<Property>. Times are
// seconds since 1970-01-01 UTC; 0 means none. Every method returns an HRESULT and lets no
// exception out; out-pointers are written only on success unless stated.
//
// _IConnectorEvents is a pure dispinterface: a sink is an IDispatch that answers its IID and
// is called through Invoke with DISPATCH_METHOD and one VT_DISPATCH argument: DISPID 1
// OnFileBegin, 2 OnFileEnd, 3 OnTaskBegin, 4 OnTaskEnd. On this platform the connector also
// fires DISPID 5 OnConnectionBroken, without arguments, once when its event pipe to the
// service breaks, so that a client following a scan stops waiting, and DISPID 6 OnUpdateEnd,
// with an IUpdateEndEventArgument, when an update run of the service ends; sinks that do
// not know them answer S_OK and ignore them. Events are fired on the connector's event
// thread.
#pragma once

#include <cstdint>

#include "ipc/messages.h"  // ScanTypeConnector, ScanEndState
#include "platform/com/com.h"

enum DatabaseType : int32_t {
    DatabaseTypeUndefined = 0,
    DatabaseTypeMalware = 1,
    DatabaseTypeBenware = 2,
    DatabaseTypePhishing = 3,
};

enum ScanLogSuggestedAction : int32_t {
    ScanLogSuggestedActionQuarantine = 0,
    ScanLogSuggestedActionDelete = 1,
    ScanLogSuggestedActionRestore = 2,
    ScanLogSuggestedActionAddWhiteList = 3,
};

// How an update run of the service ended.
enum UpdateEndResult : int32_t {
    UpdateEndApplied = 0,   // an update is in place
    UpdateEndUpToDate = 1,  // the update server had nothing newer
    UpdateEndFailed = 2,    // the server could not be reached, or what it sent was refused
    UpdateEndNotSetUp = 3,  // no update server is set: updates are off
};

enum RealTimeProtectionState : int32_t {
    RealTimeProtectionStateUndefined = 0,
    RealTimeProtectionStateEnabled = 1,
    RealTimeProtectionStateDisabled = 2,
    RealTimeProtectionStateSuspended = 3,
};

namespace Velnor::ConnectorIds {
inline constexpr GUID kLibrary = platform::com::MakeGuid("FD521020-02EF-4638-87E9-49D4A05E46BA");
inline constexpr CLSID kConnector = platform::com::MakeGuid("E40AF56A-1BF8-46D4-B796-8D90DC15F8E6");
inline constexpr GUID kAppId = platform::com::MakeGuid("E27E6DCA-11F5-45A4-BB02-B4EDEEA499CF");
}  // namespace Velnor::ConnectorIds

#define VELNOR_INTERFACE(Name, BaseName, Iid)                            \
    struct Name : BaseName {                                             \
        using Base = BaseName;                                           \
        static constexpr IID kIid = platform::com::MakeGuid(Iid);

#define VELNOR_INTERFACE_END(Name) \
  protected:                       \
    ~Name() = default;             \
    }

struct IScanLogItem;
struct IScanLogCollection;
struct IMalwareSignature;
struct IObjectEnumerable;

VELNOR_INTERFACE(IDatabaseInfo, IDispatch, "A2151398-5F17-4247-A46C-ECA25984F4B1")
virtual HRESULT get_Type(DatabaseType* ret) = 0;            // 0x60020000
virtual HRESULT get_Version(LONG* ret) = 0;                 // 0x60020001
virtual HRESULT get_CreationTime(int64_t* ret) = 0;         // 0x60020002
virtual HRESULT get_UpdateTime(int64_t* ret) = 0;           // 0x60020003
VELNOR_INTERFACE_END(IDatabaseInfo);

VELNOR_INTERFACE(IDigitalSignature, IDispatch, "D77116F7-4663-4B28-9627-1C26DB3D30DD")
virtual HRESULT get_IsValid(LONG* ret) = 0;
virtual HRESULT get_IssuedBy(BSTR* ret) = 0;
virtual HRESULT get_IssuedTo(BSTR* ret) = 0;
virtual HRESULT get_SerialNumber(SAFEARRAY** ret) = 0;
VELNOR_INTERFACE_END(IDigitalSignature);

VELNOR_INTERFACE(IObjectEnumerable, IDispatch, "32C9F2AA-EA8D-4D9F-B7FD-E1EC97027B4C")
virtual HRESULT get__NewEnum(IUnknown** punkEnum) = 0;      // DISPID_NEWENUM
VELNOR_INTERFACE_END(IObjectEnumerable);

VELNOR_INTERFACE(IScanLogCollection, IObjectEnumerable, "5AB29C56-54DC-4692-8DE0-69A60290A285")
virtual HRESULT get_Count(LONG* ret) = 0;                   // 0x60030000
// E_INVALIDARG for an index outside 0 .. Count - 1.
virtual HRESULT get_Item(LONG index, IScanLogItem** ret) = 0;  // 0x60030001
VELNOR_INTERFACE_END(IScanLogCollection);

VELNOR_INTERFACE(IScanLogItem, IDispatch, "1F312583-49F6-4CF0-BBE0-879DBD667A18")
virtual HRESULT get_ObjectName(BSTR* ret) = 0;
virtual HRESULT get_ThreatName(BSTR* ret) = 0;
virtual HRESULT get_Action(ScanLogSuggestedAction* ret) = 0;
virtual HRESULT get_CreationTime(int64_t* ret) = 0;
VELNOR_INTERFACE_END(IScanLogItem);

VELNOR_INTERFACE(IScanInfo, IDispatch, "3C4C8739-3F7D-4BA9-B369-4AD33DAEC0B4")
virtual HRESULT get_Type(ScanTypeConnector* ret) = 0;
virtual HRESULT get_StartTime(int64_t* ret) = 0;
virtual HRESULT get_EndTime(int64_t* ret) = 0;
// A new collection holding a copy of the log on every call.
virtual HRESULT get_Log(IScanLogCollection** ret) = 0;
VELNOR_INTERFACE_END(IScanInfo);

// IScanInfo with how the scan ended and what it scanned: a scan that did not run to its end
// (a user stopped it, the service's stop or end cut it short, an error ended it) is no
// verdict on everything it was given. A client that knows only IScanInfo cannot tell.
VELNOR_INTERFACE(IScanInfo2, IScanInfo, "F86BEBBE-F4AD-4628-9A79-249F4482708D")
virtual HRESULT get_EndState(ScanEndState* ret) = 0;          // 0x60030000
virtual HRESULT get_ScannedObjectCount(int64_t* ret) = 0;     // 0x60030001
VELNOR_INTERFACE_END(IScanInfo2);

VELNOR_INTERFACE(ISignature, IDispatch, "4163EF90-B2D2-4372-A870-C8A7998EA002")
VELNOR_INTERFACE_END(ISignature);

VELNOR_INTERFACE(IMalwareSignature, ISignature, "CB032341-CA6A-4755-BCE0-94BF31EF09B4")
virtual HRESULT get_ThreatName(BSTR* ret) = 0;              // 0x60030000
VELNOR_INTERFACE_END(IMalwareSignature);

VELNOR_INTERFACE(IScanEventArgument, IDispatch, "23CC911A-1E79-4B42-861D-A3ED5659AC5F")
virtual HRESULT get_Type(ScanTypeConnector* ret) = 0;
virtual HRESULT get_TaskId(int64_t* ret) = 0;
virtual HRESULT get_MaxProgress(int64_t* ret) = 0;
VELNOR_INTERFACE_END(IScanEventArgument);

VELNOR_INTERFACE(IFileEventArgument, IScanEventArgument, "272EB305-2D70-4ED7-8FBD-A5ECE3D3AF40")
virtual HRESULT get_Path(BSTR* ret) = 0;                    // 0x60030000
virtual HRESULT get_Progress(int64_t* ret) = 0;             // 0x60030001
VELNOR_INTERFACE_END(IFileEventArgument);

VELNOR_INTERFACE(IFileBeginEventArgument, IFileEventArgument,
                 "213C6ECB-D895-4396-95B6-F49B55347A7B")
VELNOR_INTERFACE_END(IFileBeginEventArgument);

VELNOR_INTERFACE(IFileEndEventArgument, IFileEventArgument, "D305A63F-4143-4DCB-A55D-35774C434F48")
// S_FALSE and null for a clean file; for a file the service did not judge, null and
// ConnectorErrors::kPathLeftOut when its scans leave the path out, else E_FAIL.
virtual HRESULT get_Threat(IMalwareSignature** ret) = 0;    // 0x60040000
VELNOR_INTERFACE_END(IFileEndEventArgument);

VELNOR_INTERFACE(ITaskEventArgument, IScanEventArgument, "1BA84241-81D8-4C18-8455-47DAAC4F11E4")
virtual HRESULT get_StartTime(int64_t* ret) = 0;            // 0x60030000
VELNOR_INTERFACE_END(ITaskEventArgument);

VELNOR_INTERFACE(ITaskBeginEventArgument, ITaskEventArgument,
                 "C7124C6C-A060-467C-9F98-96A5AB4B14DF")
VELNOR_INTERFACE_END(ITaskBeginEventArgument);

VELNOR_INTERFACE(ITaskEndEventArgument, ITaskEventArgument, "10608965-E577-479B-9596-FE3A7975BBA2")
virtual HRESULT get_EndTime(int64_t* ret) = 0;              // 0x60040000
virtual HRESULT get_ScannedObjectCount(int64_t* ret) = 0;   // 0x60040001
virtual HRESULT get_InfectedObjectCount(int64_t* ret) = 0;  // 0x60040002
VELNOR_INTERFACE_END(ITaskEndEventArgument);

// ITaskEndEventArgument with how the task ended (see IScanInfo2); the argument of every task
// end answers for it.
VELNOR_INTERFACE(ITaskEndEventArgument2, ITaskEndEventArgument,
                 "79311BE1-67A6-4BED-8746-2A029330BC36")
virtual HRESULT get_EndState(ScanEndState* ret) = 0;        // 0x60050000
VELNOR_INTERFACE_END(ITaskEndEventArgument2);

// The argument of OnUpdateEnd.
VELNOR_INTERFACE(IUpdateEndEventArgument, IDispatch, "6DAB1DAB-EF3F-4451-8417-81B7BB88E1EF")
virtual HRESULT get_Result(UpdateEndResult* ret) = 0;       // 0x60020000
VELNOR_INTERFACE_END(IUpdateEndEventArgument);

VELNOR_INTERFACE(IScanRequestArgument, IDispatch, "87AE0BB8-5A96-4E6D-8070-31C098B4BF8B")
virtual HRESULT get_Paths(IObjectEnumerable** pRetVal) = 0;
VELNOR_INTERFACE_END(IScanRequestArgument);

// The connector's calls are synchronous: each sends its request(s) to the service and waits
// at most 30 s for every reply it needs; no reply in time, or a service that cannot be
// reached, is E_FAIL.
VELNOR_INTERFACE(IConnector, IDispatch, "095DE8A4-0544-4ACA-9F86-3C6D6DFC77C8")
virtual HRESULT GetDatabaseInfo(DatabaseType type, IDatabaseInfo** databaseInfo) = 0;    // 1
virtual HRESULT GetDigitalSignature(BSTR Path, IDigitalSignature** ret) = 0;             // 2
virtual HRESULT GetLastScanInfo(ScanTypeConnector scanType, IScanInfo** scanInfo) = 0;   // 3
virtual HRESULT GetRealTimeProtectionState(RealTimeProtectionState* ret) = 0;            // 4
// E_ACCESSDENIED when the service refused to switch protection off for this user.
virtual HRESULT SetRealTimeProtectionState(RealTimeProtectionState state,
                                           LONG suspendDuration) = 0;                    // 5
virtual HRESULT Scan(ScanTypeConnector scanType, IScanRequestArgument* scanArgument,
                     int64_t* TaskId) = 0;                                                // 6
virtual HRESULT UpdateDatabase() = 0;                                                    // 7
virtual HRESULT GetAllScanInfo(IScanInfo** scanInfo) = 0;                                // 8
virtual HRESULT ScanCustomPath(BSTR Path, int64_t* TaskId) = 0;                          // 9
VELNOR_INTERFACE_END(IConnector);

VELNOR_INTERFACE(_IConnectorEvents, IDispatch, "257F69FA-9E60-4DF7-AFD6-AD7F695935C9")
VELNOR_INTERFACE_END(_IConnectorEvents);

// Why a call failed when the service is away (otherwise a failing call answers E_FAIL, or
// what its method names): nothing listens on the service's socket (it is not running), or
// it did not answer within the bound (30 s) or the connection broke meanwhile. And why a
// file end's Threat has no verdict for a path the scan named: the service's scans leave
// out its own folders (the install folder and the data folder).
namespace Velnor::ConnectorErrors {
inline constexpr HRESULT kServiceNotRunning = HRESULT_FROM_WIN32(1062);  // ERROR_SERVICE_NOT_ACTIVE
inline constexpr HRESULT kServiceNoAnswer = HRESULT_FROM_WIN32(1460);    // ERROR_TIMEOUT
inline constexpr HRESULT kPathLeftOut = HRESULT_FROM_WIN32(1260);        // ERROR_ACCESS_DISABLED_BY_POLICY
}  // namespace Velnor::ConnectorErrors

namespace Velnor::ConnectorEvents {
inline constexpr DISPID kOnFileBegin = 1;
inline constexpr DISPID kOnFileEnd = 2;
inline constexpr DISPID kOnTaskBegin = 3;
inline constexpr DISPID kOnTaskEnd = 4;
inline constexpr DISPID kOnConnectionBroken = 5;
inline constexpr DISPID kOnUpdateEnd = 6;
}  // namespace Velnor::ConnectorEvents

#undef VELNOR_INTERFACE
#undef VELNOR_INTERFACE_END
