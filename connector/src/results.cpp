#include "results.h"

#include "enumerator.h"

#include <vector>

namespace Velnor::Connector {

namespace {

template <class T, class V>
HRESULT Put(T* ret, V value) {
    if (ret == nullptr) return E_POINTER;
    *ret = static_cast<T>(value);
    return S_OK;
}

HRESULT PutText(BSTR* ret, std::u16string_view text) {
    if (ret == nullptr) return E_POINTER;
    *ret = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
    return *ret == nullptr ? E_OUTOFMEMORY : S_OK;
}

// A copy of a stored BSTR (same byte length), or null when none is stored.
HRESULT PutCopy(BSTR* ret, const platform::com::UniqueBstr& text) {
    if (ret == nullptr) return E_POINTER;
    *ret = nullptr;
    if (!text) return S_OK;
    *ret = SysAllocStringByteLen(reinterpret_cast<const char*>(text.get()),
                                 SysStringByteLen(text.get()));
    return *ret == nullptr ? E_OUTOFMEMORY : S_OK;
}

platform::com::UniqueBstr TextBstr(const std::u16string& text) {
    try {
        return platform::com::MakeBstr(text);
    } catch (...) {
        return {};
    }
}

}  // namespace

// ---- DatabaseInfoImpl -----------------------------------------------------------------------

HRESULT DatabaseInfoImpl::get_Type(DatabaseType* ret) { return Put(ret, type); }
HRESULT DatabaseInfoImpl::get_Version(LONG* ret) { return Put(ret, version); }
HRESULT DatabaseInfoImpl::get_CreationTime(int64_t* ret) { return Put(ret, creationTime); }
HRESULT DatabaseInfoImpl::get_UpdateTime(int64_t* ret) { return Put(ret, updateTime); }
std::span<const DispatchMember> DatabaseInfoImpl::Members() {
    static const DispatchMember members[] = {
        VELNOR_GETTER(DatabaseInfoImpl, Type, 0x60020000),
        VELNOR_GETTER(DatabaseInfoImpl, Version, 0x60020001),
        VELNOR_GETTER(DatabaseInfoImpl, CreationTime, 0x60020002),
        VELNOR_GETTER(DatabaseInfoImpl, UpdateTime, 0x60020003),
    };
    return members;
}

// ---- DigitalSignatureImpl ---------------------------------------------------------------------

HRESULT DigitalSignatureImpl::get_IsValid(LONG* ret) { return Put(ret, valid); }
HRESULT DigitalSignatureImpl::get_IssuedBy(BSTR* ret) { return PutText(ret, issuedBy); }
HRESULT DigitalSignatureImpl::get_IssuedTo(BSTR* ret) { return PutText(ret, issuedTo); }
HRESULT DigitalSignatureImpl::get_SerialNumber(SAFEARRAY** ret) {
    if (ret == nullptr) return E_POINTER;
    *ret = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(serial.size()));
    if (*ret == nullptr) return E_OUTOFMEMORY;
    if (!serial.empty()) {
        void* data = nullptr;
        SafeArrayAccessData(*ret, &data);
        std::memcpy(data, serial.data(), serial.size());
        SafeArrayUnaccessData(*ret);
    }
    return S_OK;
}
std::span<const DispatchMember> DigitalSignatureImpl::Members() {
    static const DispatchMember members[] = {
        VELNOR_GETTER(DigitalSignatureImpl, IsValid, 0x60020000),
        VELNOR_GETTER(DigitalSignatureImpl, IssuedBy, 0x60020001),
        VELNOR_GETTER(DigitalSignatureImpl, IssuedTo, 0x60020002),
        VELNOR_GETTER(DigitalSignatureImpl, SerialNumber, 0x60020003),
    };
    return members;
}

// ---- Scan information and its log ----------------------------------------------------------

HRESULT ScanLogItemImpl::get_ObjectName(BSTR* ret) { return PutText(ret, objectName); }
HRESULT ScanLogItemImpl::get_ThreatName(BSTR* ret) { return PutText(ret, threatName); }
HRESULT ScanLogItemImpl::get_Action(ScanLogSuggestedAction* ret) { return Put(ret, action); }
HRESULT ScanLogItemImpl::get_CreationTime(int64_t* ret) { return Put(ret, creationTime); }
std::span<const DispatchMember> ScanLogItemImpl::Members() {
    static const DispatchMember members[] = {
        VELNOR_GETTER(ScanLogItemImpl, ObjectName, 0x60020000),
        VELNOR_GETTER(ScanLogItemImpl, ThreatName, 0x60020001),
        VELNOR_GETTER(ScanLogItemImpl, Action, 0x60020002),
        VELNOR_GETTER(ScanLogItemImpl, CreationTime, 0x60020003),
    };
    return members;
}
platform::com::ComPtr<ScanLogItemImpl> ScanLogItemImpl::FromDetail(const ScanLogDetail& detail) {
    auto item = Create();
    if (!item) return item;
    try {
        item->objectName = detail.FileName;
        item->threatName = detail.MalwareName;
    } catch (...) {
        return {};
    }
    item->action = detail.Action;
    item->creationTime = detail.CreationTime;
    return item;
}

HRESULT ScanLogCollectionImpl::get__NewEnum(IUnknown** punkEnum) {
    if (punkEnum == nullptr) return E_POINTER;
    *punkEnum = nullptr;
    std::vector<VARIANT> items;
    try {
        items.reserve(details.size());
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    for (const ScanLogDetail& detail : details) {
        auto item = ScanLogItemImpl::FromDetail(detail);
        if (!item) {
            for (VARIANT& v : items) VariantClear(&v);
            return E_OUTOFMEMORY;
        }
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_DISPATCH;
        v.pdispVal = item.Detach();
        items.push_back(v);
    }
    IEnumVARIANT* enumerator = nullptr;
    HRESULT hr = VariantEnumerator::Create(std::move(items), &enumerator);
    *punkEnum = enumerator;
    return hr;
}
HRESULT ScanLogCollectionImpl::get_Count(LONG* ret) {
    return Put(ret, static_cast<LONG>(details.size()));
}
HRESULT ScanLogCollectionImpl::get_Item(LONG index, IScanLogItem** ret) {
    if (ret == nullptr) return E_POINTER;
    *ret = nullptr;
    if (index < 0 || static_cast<size_t>(index) >= details.size()) return E_INVALIDARG;
    auto item = ScanLogItemImpl::FromDetail(details[static_cast<size_t>(index)]);
    if (!item) return E_OUTOFMEMORY;
    *ret = item.Detach();
    return S_OK;
}
std::span<const DispatchMember> ScanLogCollectionImpl::Members() {
    static const DispatchMember members[] = {
        VELNOR_GETTER(ScanLogCollectionImpl, _NewEnum, DISPID_NEWENUM),
        VELNOR_GETTER(ScanLogCollectionImpl, Count, 0x60030000),
        {u"Item", 0x60030001, DISPATCH_PROPERTYGET | DISPATCH_METHOD,
         [](void* self, DISPPARAMS* params, VARIANT* result) -> HRESULT {
             if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
             int64_t index = 0;
             if (HRESULT hr = ArgumentInteger(params, 0, index); FAILED(hr)) return hr;
             if (index < INT32_MIN || index > INT32_MAX) return E_INVALIDARG;
             IScanLogItem* item = nullptr;
             HRESULT hr = static_cast<ScanLogCollectionImpl*>(self)->get_Item(
                 static_cast<LONG>(index), &item);
             if (FAILED(hr)) return hr;
             if (result != nullptr) {
                 ToVariant(item, *result);
             } else {
                 item->Release();
             }
             return hr;
         }},
    };
    return members;
}

HRESULT ScanInfoImpl::get_Type(ScanTypeConnector* ret) { return Put(ret, type); }
HRESULT ScanInfoImpl::get_StartTime(int64_t* ret) { return Put(ret, startTime); }
HRESULT ScanInfoImpl::get_EndTime(int64_t* ret) { return Put(ret, endTime); }
HRESULT ScanInfoImpl::get_Log(IScanLogCollection** ret) {
    if (ret == nullptr) return E_POINTER;
    *ret = nullptr;
    auto log = ScanLogCollectionImpl::Create();
    if (!log) return E_OUTOFMEMORY;
    try {
        log->details = details;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    *ret = log.Detach();
    return S_OK;
}
HRESULT ScanInfoImpl::get_EndState(ScanEndState* ret) { return Put(ret, endState); }
HRESULT ScanInfoImpl::get_ScannedObjectCount(int64_t* ret) { return Put(ret, scanned); }
std::span<const DispatchMember> ScanInfoImpl::Members() {
    static const DispatchMember members[] = {
        VELNOR_GETTER(ScanInfoImpl, Type, 0x60020000),
        VELNOR_GETTER(ScanInfoImpl, StartTime, 0x60020001),
        VELNOR_GETTER(ScanInfoImpl, EndTime, 0x60020002),
        VELNOR_GETTER(ScanInfoImpl, Log, 0x60020003),
        VELNOR_GETTER(ScanInfoImpl, EndState, 0x60030000),
        VELNOR_GETTER(ScanInfoImpl, ScannedObjectCount, 0x60030001),
    };
    return members;
}
HRESULT ScanInfoImpl::BuildFromLastScanLog(const ScanLog& record,
                                           const std::vector<ScanLogDetail>& details,
                                           IScanInfo** out) {
    auto info = Create();
    if (!info) return E_OUTOFMEMORY;
    info->type = record.ScanType;
    info->startTime = record.StartDate;
    info->endTime = record.EndDate;
    info->endState = record.EndState;
    info->scanned = record.ScannedObjectsCount;
    try {
        info->details = details;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    *out = info.Detach();
    return S_OK;
}

HRESULT MalwareSignatureImpl::get_ThreatName(BSTR* ret) { return PutCopy(ret, threatName); }
std::span<const DispatchMember> MalwareSignatureImpl::Members() {
    static const DispatchMember members[] = {
        VELNOR_GETTER(MalwareSignatureImpl, ThreatName, 0x60030000),
    };
    return members;
}

// ---- Event arguments -------------------------------------------------------------------------

#define VELNOR_SCAN_EVENT_MEMBERS(Class)                                                     \
    VELNOR_GETTER(Class, Type, 0x60020000), VELNOR_GETTER(Class, TaskId, 0x60020001),        \
        VELNOR_GETTER(Class, MaxProgress, 0x60020002)

HRESULT FileBeginEventArgumentImpl::get_Path(BSTR* ret) { return PutCopy(ret, path); }
HRESULT FileBeginEventArgumentImpl::get_Progress(int64_t* ret) { return Put(ret, progress); }
std::span<const DispatchMember> FileBeginEventArgumentImpl::Members() {
    static const DispatchMember members[] = {
        VELNOR_SCAN_EVENT_MEMBERS(FileBeginEventArgumentImpl),
        VELNOR_GETTER(FileBeginEventArgumentImpl, Path, 0x60030000),
        VELNOR_GETTER(FileBeginEventArgumentImpl, Progress, 0x60030001),
    };
    return members;
}
platform::com::ComPtr<FileBeginEventArgumentImpl> FileBeginEventArgumentImpl::FromEvent(
    const ServiceFileBeginEventArgument& event) {
    auto argument = Create();
    if (!argument) return argument;
    argument->scan = {event.Type, event.TaskId, event.MaxProgress};
    argument->path = TextBstr(event.Path);
    // The progress travels as 64 bits; the automation value keeps its low 32 bits.
    argument->progress = static_cast<int32_t>(static_cast<uint32_t>(event.Progress));
    return argument;
}

HRESULT FileEndEventArgumentImpl::get_Path(BSTR* ret) { return PutCopy(ret, path); }
HRESULT FileEndEventArgumentImpl::get_Progress(int64_t* ret) { return Put(ret, progress); }
HRESULT FileEndEventArgumentImpl::get_Threat(IMalwareSignature** ret) {
    if (ret == nullptr) return E_POINTER;
    *ret = nullptr;
    if (leftOut) return Velnor::ConnectorErrors::kPathLeftOut;
    if (unscanned) return E_FAIL;
    if (!threat) return S_FALSE;
    threat->AddRef();
    *ret = threat.Get();
    return S_OK;
}
std::span<const DispatchMember> FileEndEventArgumentImpl::Members() {
    static const DispatchMember members[] = {
        VELNOR_SCAN_EVENT_MEMBERS(FileEndEventArgumentImpl),
        VELNOR_GETTER(FileEndEventArgumentImpl, Path, 0x60030000),
        VELNOR_GETTER(FileEndEventArgumentImpl, Progress, 0x60030001),
        VELNOR_GETTER(FileEndEventArgumentImpl, Threat, 0x60040000),
    };
    return members;
}
platform::com::ComPtr<FileEndEventArgumentImpl> FileEndEventArgumentImpl::FromEvent(
    const ServiceFileEndEventArgument& event) {
    auto argument = Create();
    if (!argument) return argument;
    argument->scan = {event.Type, event.TaskId, event.MaxProgress};
    argument->path = TextBstr(event.Path);
    argument->progress = static_cast<int32_t>(static_cast<uint32_t>(event.Progress));
    if (event.IsInfected) {
        argument->threat = MalwareSignatureImpl::Create();
        if (argument->threat) argument->threat->threatName = TextBstr(event.ThreatName);
    } else {
        // The service ends a file it could not judge (missing, unreadable for the scan's
        // owner, no verdict) without its completion flag, and says so in its reason when
        // its scans leave the path out.
        argument->unscanned = !event.CompletionFlag;
        argument->leftOut = argument->unscanned && event.ThreatName == kFileEndLeftOut;
    }
    return argument;
}

HRESULT TaskBeginEventArgumentImpl::get_StartTime(int64_t* ret) { return Put(ret, startTime); }
std::span<const DispatchMember> TaskBeginEventArgumentImpl::Members() {
    static const DispatchMember members[] = {
        VELNOR_SCAN_EVENT_MEMBERS(TaskBeginEventArgumentImpl),
        VELNOR_GETTER(TaskBeginEventArgumentImpl, StartTime, 0x60030000),
    };
    return members;
}

HRESULT TaskEndEventArgumentImpl::get_StartTime(int64_t* ret) { return Put(ret, startTime); }
HRESULT TaskEndEventArgumentImpl::get_EndTime(int64_t* ret) { return Put(ret, endTime); }
HRESULT TaskEndEventArgumentImpl::get_ScannedObjectCount(int64_t* ret) {
    return Put(ret, scanned);
}
HRESULT TaskEndEventArgumentImpl::get_InfectedObjectCount(int64_t* ret) {
    return Put(ret, infected);
}
HRESULT TaskEndEventArgumentImpl::get_EndState(ScanEndState* ret) { return Put(ret, endState); }
std::span<const DispatchMember> TaskEndEventArgumentImpl::Members() {
    static const DispatchMember members[] = {
        VELNOR_SCAN_EVENT_MEMBERS(TaskEndEventArgumentImpl),
        VELNOR_GETTER(TaskEndEventArgumentImpl, StartTime, 0x60030000),
        VELNOR_GETTER(TaskEndEventArgumentImpl, EndTime, 0x60040000),
        VELNOR_GETTER(TaskEndEventArgumentImpl, ScannedObjectCount, 0x60040001),
        VELNOR_GETTER(TaskEndEventArgumentImpl, InfectedObjectCount, 0x60040002),
        VELNOR_GETTER(TaskEndEventArgumentImpl, EndState, 0x60050000),
    };
    return members;
}

HRESULT UpdateEndEventArgumentImpl::get_Result(UpdateEndResult* ret) { return Put(ret, result); }
std::span<const DispatchMember> UpdateEndEventArgumentImpl::Members() {
    static const DispatchMember members[] = {
        VELNOR_GETTER(UpdateEndEventArgumentImpl, Result, 0x60020000),
    };
    return members;
}

}  // namespace Velnor::Connector
