// The small automation objects the connector answers with: database information, a file's
// signature, scan information with its log, and the arguments of the scan events. They are
// filled once by the connector and only read afterwards, so they take no lock.
#pragma once

#include <string>
#include <vector>

#include "dispatch_object.h"
#include "ipc/messages.h"

namespace Velnor::Connector {

class DatabaseInfoImpl final : public DispatchObject<DatabaseInfoImpl, IDatabaseInfo> {
  public:
    HRESULT get_Type(DatabaseType* ret) override;
    HRESULT get_Version(LONG* ret) override;
    HRESULT get_CreationTime(int64_t* ret) override;
    HRESULT get_UpdateTime(int64_t* ret) override;
    static std::span<const DispatchMember> Members();

    DatabaseType type = DatabaseTypeUndefined;
    int32_t version = 0;
    int64_t creationTime = 0;
    int64_t updateTime = 0;
};

class DigitalSignatureImpl final : public DispatchObject<DigitalSignatureImpl, IDigitalSignature> {
  public:
    HRESULT get_IsValid(LONG* ret) override;
    HRESULT get_IssuedBy(BSTR* ret) override;
    HRESULT get_IssuedTo(BSTR* ret) override;
    HRESULT get_SerialNumber(SAFEARRAY** ret) override;
    static std::span<const DispatchMember> Members();

    int32_t valid = 0;
    std::u16string issuedBy;
    std::u16string issuedTo;
    std::vector<uint8_t> serial;
};

class ScanLogItemImpl final : public DispatchObject<ScanLogItemImpl, IScanLogItem> {
  public:
    HRESULT get_ObjectName(BSTR* ret) override;
    HRESULT get_ThreatName(BSTR* ret) override;
    HRESULT get_Action(ScanLogSuggestedAction* ret) override;
    HRESULT get_CreationTime(int64_t* ret) override;
    static std::span<const DispatchMember> Members();
    static platform::com::ComPtr<ScanLogItemImpl> FromDetail(const ScanLogDetail& detail);

    std::u16string objectName;
    std::u16string threatName;
    int32_t action = 0;
    int64_t creationTime = 0;
};

class ScanLogCollectionImpl final
    : public DispatchObject<ScanLogCollectionImpl, IScanLogCollection> {
  public:
    HRESULT get__NewEnum(IUnknown** punkEnum) override;
    HRESULT get_Count(LONG* ret) override;
    HRESULT get_Item(LONG index, IScanLogItem** ret) override;
    static std::span<const DispatchMember> Members();

    std::vector<ScanLogDetail> details;
};

class ScanInfoImpl final : public DispatchObject<ScanInfoImpl, IScanInfo2> {
  public:
    HRESULT get_Type(ScanTypeConnector* ret) override;
    HRESULT get_StartTime(int64_t* ret) override;
    HRESULT get_EndTime(int64_t* ret) override;
    HRESULT get_Log(IScanLogCollection** ret) override;
    HRESULT get_EndState(ScanEndState* ret) override;
    HRESULT get_ScannedObjectCount(int64_t* ret) override;
    static std::span<const DispatchMember> Members();
    // Type, times, end state, scanned count and a copy of the details from a scan-log
    // record; E_OUTOFMEMORY when the object cannot be made.
    static HRESULT BuildFromLastScanLog(const ScanLog& record,
                                        const std::vector<ScanLogDetail>& details,
                                        IScanInfo** out);

    int32_t type = 0;
    int64_t startTime = 0;
    int64_t endTime = 0;
    int32_t endState = ScanEndFinished;
    int64_t scanned = 0;
    std::vector<ScanLogDetail> details;
};

class MalwareSignatureImpl final : public DispatchObject<MalwareSignatureImpl, IMalwareSignature> {
  public:
    HRESULT get_ThreatName(BSTR* ret) override;
    static std::span<const DispatchMember> Members();

    platform::com::UniqueBstr threatName;
};

// What every scan event carries.
struct ScanEventFields {
    int32_t type = 0;
    int64_t taskId = 0;
    int64_t maxProgress = 0;
};

// The part all four event arguments share.
template <class Derived, class Interface>
class ScanEventObject : public DispatchObject<Derived, Interface> {
  public:
    HRESULT get_Type(ScanTypeConnector* ret) override {
        if (ret == nullptr) return E_POINTER;
        *ret = static_cast<ScanTypeConnector>(scan.type);
        return S_OK;
    }
    HRESULT get_TaskId(int64_t* ret) override {
        if (ret == nullptr) return E_POINTER;
        *ret = scan.taskId;
        return S_OK;
    }
    HRESULT get_MaxProgress(int64_t* ret) override {
        if (ret == nullptr) return E_POINTER;
        *ret = scan.maxProgress;
        return S_OK;
    }

    ScanEventFields scan;
};

class FileBeginEventArgumentImpl final
    : public ScanEventObject<FileBeginEventArgumentImpl, IFileBeginEventArgument> {
  public:
    HRESULT get_Path(BSTR* ret) override;
    HRESULT get_Progress(int64_t* ret) override;
    static std::span<const DispatchMember> Members();
    static platform::com::ComPtr<FileBeginEventArgumentImpl> FromEvent(
        const ServiceFileBeginEventArgument& event);

    platform::com::UniqueBstr path;
    int64_t progress = 0;
};

class FileEndEventArgumentImpl final
    : public ScanEventObject<FileEndEventArgumentImpl, IFileEndEventArgument> {
  public:
    HRESULT get_Path(BSTR* ret) override;
    HRESULT get_Progress(int64_t* ret) override;
    HRESULT get_Threat(IMalwareSignature** ret) override;
    static std::span<const DispatchMember> Members();
    static platform::com::ComPtr<FileEndEventArgumentImpl> FromEvent(
        const ServiceFileEndEventArgument& event);

    platform::com::UniqueBstr path;
    int64_t progress = 0;
    platform::com::ComPtr<MalwareSignatureImpl> threat;
    // The file was not scanned: Threat answers E_FAIL (and null) instead of S_FALSE, or
    // ConnectorErrors::kPathLeftOut for a named path the service's scans leave out.
    bool unscanned = false;
    bool leftOut = false;
};

class TaskBeginEventArgumentImpl final
    : public ScanEventObject<TaskBeginEventArgumentImpl, ITaskBeginEventArgument> {
  public:
    HRESULT get_StartTime(int64_t* ret) override;
    static std::span<const DispatchMember> Members();

    int64_t startTime = 0;
};

class TaskEndEventArgumentImpl final
    : public ScanEventObject<TaskEndEventArgumentImpl, ITaskEndEventArgument2> {
  public:
    HRESULT get_StartTime(int64_t* ret) override;
    HRESULT get_EndTime(int64_t* ret) override;
    HRESULT get_ScannedObjectCount(int64_t* ret) override;
    HRESULT get_InfectedObjectCount(int64_t* ret) override;
    HRESULT get_EndState(ScanEndState* ret) override;
    static std::span<const DispatchMember> Members();

    int64_t startTime = 0;
    int64_t endTime = 0;
    int64_t scanned = 0;
    int64_t infected = 0;
    int32_t endState = ScanEndFinished;
};

class UpdateEndEventArgumentImpl final
    : public DispatchObject<UpdateEndEventArgumentImpl, IUpdateEndEventArgument> {
  public:
    HRESULT get_Result(UpdateEndResult* ret) override;
    static std::span<const DispatchMember> Members();

    int32_t result = UpdateEndApplied;
};

}  // namespace Velnor::Connector
