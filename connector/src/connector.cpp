#include "connector.h"

#include <algorithm>

#include <thread>

#include "enumerator.h"
#include "results.h"

namespace Velnor::Connector {

namespace {

// The argument record of a reply, or null when no reply came or it carries another.
template <class T>
std::shared_ptr<T> ReplyRecord(const ConnectorPipeClient::Reply& reply) {
    if (!reply.Received || reply.Message.Empty()) return nullptr;
    try {
        ServiceResponse response;
        BinaryReader reader(reply.Message);
        response.Deserialize(reader);
        return response.ArgumentAs<T>();
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The failure of a call whose request got no usable reply: why the service did not answer,
// when it did not (it could not be reached; it did not answer in time or the connection
// broke), else E_FAIL.
HRESULT Unanswered(const ConnectorPipeClient::Reply& reply) {
    if (reply.Received) return E_FAIL;
    return reply.Unreachable ? ConnectorErrors::kServiceNotRunning : ConnectorErrors::kServiceNoAnswer;
}

// The text of a BSTR up to its first NUL, as the service is sent paths.
std::u16string TextToNul(BSTR text) {
    std::u16string_view view = platform::com::BstrView(text);
    return std::u16string(view.substr(0, view.find(u'\0')));
}

}  // namespace

CConnector::CConnector(ConnectorPipeClient& client, IUnknown* outer)
    : client_(client), outer_(outer) {
    client_.AddListener(this);
}

CConnector::~CConnector() {
    client_.RemoveListener(this);
    events_.Clear();
}

HRESULT CConnector::QueryInterface(REFIID iid, void** object) {
    if (outer_ != nullptr) return outer_->QueryInterface(iid, object);
    return inner_.QueryInterface(iid, object);
}

HRESULT CConnector::Inner::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (owner_.outer_ != nullptr && iid == IUnknown::kIid) {
        // A part's own identity, distinct from the outer object's.
        *object = this;
        AddRef();
        return S_OK;
    }
    CConnector& self = owner_;
    if (iid == IConnector::kIid || iid == IDispatch::kIid || iid == IUnknown::kIid) {
        *object = static_cast<IConnector*>(&self);
    } else if (iid == ISupportErrorInfo::kIid) {
        *object = static_cast<ISupportErrorInfo*>(&self);
    } else if (iid == IConnectionPointContainer::kIid) {
        *object = static_cast<IConnectionPointContainer*>(&self);
    } else {
        return E_NOINTERFACE;
    }
    // Through the interface: aggregated, the outer object counts the reference.
    self.AddRef();
    return S_OK;
}

HRESULT CConnector::InterfaceSupportsErrorInfo(REFIID iid) {
    return iid == IConnector::kIid ? S_OK : S_FALSE;
}

// ---- IConnector -------------------------------------------------------------------------------

HRESULT CConnector::GetDatabaseInfo(DatabaseType type, IDatabaseInfo** databaseInfo) try {
    if (type < DatabaseTypeMalware || type > DatabaseTypePhishing) return E_INVALIDARG;
    if (databaseInfo == nullptr) return E_POINTER;
    *databaseInfo = nullptr;
    const ConnectorPipeClient::Reply reply =
        client_.Exchange(ServiceRequest::MakeSimple(ServiceRequestKind::GetSystemInfo));
    auto info = ReplyRecord<ServiceSystemInfoResponse>(reply);
    if (!info) return Unanswered(reply);
    auto result = DatabaseInfoImpl::Create();
    if (!result) return E_OUTOFMEMORY;
    result->type = type;
    result->version = info->DatabaseVersion;
    // The start of the real-time scan log as the service read it at its start, not the
    // signature database's creation time: what callers have always been given.
    result->creationTime = info->RealTimeStartTime;
    result->updateTime = info->DatabaseDate;
    *databaseInfo = result.Detach();
    return S_OK;
} catch (...) {
    return E_FAIL;
}

HRESULT CConnector::GetDigitalSignature(BSTR Path, IDigitalSignature** ret) try {
    if (Path == nullptr || ret == nullptr) return E_POINTER;
    *ret = nullptr;
    ServiceDigitalSignatureRequest request;
    request.Path = TextToNul(Path);
    const ConnectorPipeClient::Reply reply =
        client_.Exchange(ServiceRequest::Make<ServiceRequestKind::GetDigitalSignature>(request));
    auto signature = ReplyRecord<ServiceDigitalSignatureResponse>(reply);
    if (!signature) return Unanswered(reply);
    if (signature->IssuedBy.empty() && signature->IssuedTo.empty()) return E_FAIL;
    auto result = DigitalSignatureImpl::Create();
    if (!result) return E_OUTOFMEMORY;
    result->valid = signature->IsValid ? 1 : 0;
    result->issuedBy = signature->IssuedBy;
    result->issuedTo = signature->IssuedTo;
    result->serial = signature->SerialNumber;
    *ret = result.Detach();
    return S_OK;
} catch (...) {
    return E_FAIL;
}

HRESULT CConnector::GetLastScanInfo(ScanTypeConnector scanType, IScanInfo** scanInfo) try {
    if (scanInfo == nullptr) return E_POINTER;
    *scanInfo = nullptr;
    ServiceGetScanLogsWithTaskTypeRequest request;
    request.ScanType = scanType;
    const ConnectorPipeClient::Reply reply = client_.Exchange(
        ServiceRequest::Make<ServiceRequestKind::GetLastScanLogWithTaskType>(request));
    auto last = ReplyRecord<ServiceLastScanLogWithTaskTypeResponse>(reply);
    if (!last) return Unanswered(reply);
    std::vector<ScanLogDetail> details;
    if (last->Log.InfectedObjectsCount > 0) {
        ServiceGetScanLogDetailsRequest detailsRequest;
        detailsRequest.TaskId = last->Log.TaskId;
        HRESULT hr = Transfer(
            ServiceRequest::Make<ServiceRequestKind::PageScanLogDetails>(detailsRequest),
            last->Log.TaskId, details);
        if (FAILED(hr)) return hr;
    }
    return ScanInfoImpl::BuildFromLastScanLog(last->Log, details, scanInfo);
} catch (...) {
    return E_FAIL;
}

HRESULT CConnector::ReadProtection(bool& on) {
    const ConnectorPipeClient::Reply reply =
        client_.Exchange(ServiceRequest::MakeSimple(ServiceRequestKind::GetSystemInfo));
    auto info = ReplyRecord<ServiceSystemInfoResponse>(reply);
    if (!info) return Unanswered(reply);
    client_.SetRealTimeFlag(info->ComputerProtection);
    on = info->ComputerProtection;
    return S_OK;
}

HRESULT CConnector::GetRealTimeProtectionState(RealTimeProtectionState* ret) try {
    if (ret == nullptr) return E_POINTER;
    // Without an answer the cached flag would claim a state nobody confirmed.
    bool on = false;
    if (const HRESULT hr = ReadProtection(on); FAILED(hr)) return hr;
    *ret = client_.GetRealTimeFlag() ? RealTimeProtectionStateEnabled
                                     : RealTimeProtectionStateDisabled;
    return S_OK;
} catch (...) {
    return E_FAIL;
}

HRESULT CConnector::SetRealTimeProtectionState(RealTimeProtectionState state,
                                               LONG suspendDuration) try {
    SerializedObject request;
    switch (state) {
        case RealTimeProtectionStateEnabled:
            request = ServiceRequest::MakeSimple(ServiceRequestKind::EnableAllProtectionNotify);
            break;
        case RealTimeProtectionStateDisabled:
            request = ServiceRequest::MakeSimple(ServiceRequestKind::DisableAllProtectionNotify);
            break;
        case RealTimeProtectionStateSuspended: {
            if (suspendDuration != 10 && suspendDuration != 30 && suspendDuration != 60 &&
                suspendDuration != 240) {
                return E_INVALIDARG;
            }
            DisableProtectionWithTimerActionRequest timed;
            timed.Minutes = suspendDuration;
            timed.Switch = 1;
            request = ServiceRequest::Make<ServiceRequestKind::DisableProtectionWithTimer>(timed);
            break;
        }
        default:
            return E_INVALIDARG;
    }
    if (const ConnectorPipeClient::Reply reply = client_.Exchange(request); !reply.Received) {
        return Unanswered(reply);
    }
    std::this_thread::sleep_for(kSwitchPause);
    if (state == RealTimeProtectionStateEnabled) return S_OK;
    // Switching off is privileged; the service answers a refusal with the same empty reply
    // as a success, so the state it now has tells them apart.
    bool on = true;
    if (const HRESULT hr = ReadProtection(on); FAILED(hr)) return hr;
    return on ? E_ACCESSDENIED : S_OK;
} catch (...) {
    return E_FAIL;
}

HRESULT CConnector::Scan(ScanTypeConnector scanType, IScanRequestArgument*, int64_t* TaskId) try {
    if (TaskId == nullptr) return E_POINTER;
    ServiceRequestKind kind;
    switch (scanType) {
        case ScanTypeCustom:
        case ScanTypeRemovableDrives:
            return E_POINTER;
        case ScanTypeQuick:
            kind = ServiceRequestKind::QuickScan;
            break;
        case ScanTypeFull:
            kind = ServiceRequestKind::FullScan;
            break;
        default:
            return S_OK;
    }
    ConnectorPipeClient::Reply reply = client_.Exchange(ServiceRequest::MakeSimple(kind));
    if (!reply.Received) return Unanswered(reply);
    auto task = ReplyRecord<ServiceScanTaskResponse>(reply);
    if (!task) return E_POINTER;
    *TaskId = task->TaskId;
    return S_OK;
} catch (...) {
    return E_FAIL;
}

HRESULT CConnector::UpdateDatabase() try {
    const ConnectorPipeClient::Reply reply =
        client_.Exchange(ServiceRequest::MakeSimple(ServiceRequestKind::ApplyUpdatesNow));
    return reply.Received ? S_OK : Unanswered(reply);
} catch (...) {
    return E_FAIL;
}

HRESULT CConnector::GetAllScanInfo(IScanInfo** scanInfo) try {
    if (scanInfo == nullptr) return E_POINTER;
    *scanInfo = nullptr;
    ConnectorPipeClient::Reply reply =
        client_.Exchange(ServiceRequest::MakeSimple(ServiceRequestKind::GetAllScanLogAvailable));
    if (!reply.Received) return Unanswered(reply);
    auto available = ReplyRecord<ServiceAllScanLogAvailableResponse>(reply);
    std::vector<ScanLogDetail> details;
    if (available && available->IsAvailable) {
        HRESULT hr = Transfer(
            ServiceRequest::MakeSimple(ServiceRequestKind::PageAllScanLogDetails), std::nullopt,
            details);
        if (FAILED(hr)) return hr;
    }
    return ScanInfoImpl::BuildFromLastScanLog(ScanLog{}, details, scanInfo);
} catch (...) {
    return E_FAIL;
}

HRESULT CConnector::ScanCustomPath(BSTR Path, int64_t* TaskId) try {
    if (TaskId == nullptr || Path == nullptr) return E_POINTER;
    ServiceScanFilesRequest request;
    request.Paths.push_back(TextToNul(Path));
    const ConnectorPipeClient::Reply reply =
        client_.Exchange(ServiceRequest::Make<ServiceRequestKind::ScanFiles>(request));
    auto task = ReplyRecord<ServiceScanTaskResponse>(reply);
    if (!task) return Unanswered(reply);
    *TaskId = task->TaskId;
    return S_OK;
} catch (...) {
    return E_FAIL;
}

HRESULT CConnector::Transfer(const SerializedObject& request, std::optional<int64_t> task,
                             std::vector<ScanLogDetail>& details) {
    PendingRequestTable::Details received = client_.Transfer(request, task);
    if (!received) return E_FAIL;
    details = std::move(*received);
    return S_OK;
}

// ---- Events -----------------------------------------------------------------------------------

void CConnector::OnServiceMessage(const SerializedObject& message) {
    ServiceEvent event;
    try {
        BinaryReader reader(message);
        event.Deserialize(reader);
    } catch (const std::exception&) {
        return;  // a malformed event reaches no sink
    }
    // Real-time scanning (scan type 2) is not a task anybody started through the connector.
    switch (event.Kind) {
        case ServiceEventKind::TaskBegin:
            if (auto arg = event.ArgumentAs<ServiceTaskBeginEventArgument>()) {
                if (arg->Type == ScanTypeRealTime) return;
                auto object = TaskBeginEventArgumentImpl::Create();
                if (object) object->scan = {arg->Type, arg->TaskId, arg->MaxProgress};
                events_.Fire(ConnectorEvents::kOnTaskBegin, object.Get());
            }
            return;
        case ServiceEventKind::TaskEnd:
            if (auto arg = event.ArgumentAs<ServiceScanTaskEndArgument>()) {
                if (arg->Type == ScanTypeRealTime) return;
                auto object = TaskEndEventArgumentImpl::Create();
                if (object) {
                    object->scan = {arg->Type, arg->TaskId, 0};
                    object->startTime = arg->StartTime;
                    object->endTime = arg->EndTime;
                    object->scanned = arg->ScannedObjectCount;
                    object->infected = arg->InfectedObjectCount;
                    object->endState = arg->EndState;
                }
                events_.Fire(ConnectorEvents::kOnTaskEnd, object.Get());
            }
            return;
        case ServiceEventKind::FileBegin:
            if (auto arg = event.ArgumentAs<ServiceFileBeginEventArgument>()) {
                if (arg->Type == ScanTypeRealTime) return;
                events_.Fire(ConnectorEvents::kOnFileBegin,
                             FileBeginEventArgumentImpl::FromEvent(*arg).Get());
            }
            return;
        case ServiceEventKind::FileEnd:
            if (auto arg = event.ArgumentAs<ServiceFileEndEventArgument>()) {
                if (arg->Type == ScanTypeRealTime) return;
                events_.Fire(ConnectorEvents::kOnFileEnd,
                             FileEndEventArgumentImpl::FromEvent(*arg).Get());
            }
            return;
        case ServiceEventKind::AllProtectionEnabled:
            client_.SetRealTimeFlag(true);
            return;
        case ServiceEventKind::AllProtectionDisabled:
            client_.SetRealTimeFlag(false);
            return;
        case ServiceEventKind::ConnectionBroken:
            events_.Fire(ConnectorEvents::kOnConnectionBroken, nullptr);
            return;
        // How an update run ended: a set in place, nothing newer, a failure, no server.
        case ServiceEventKind::UpdateApplied:
            return FireUpdateEnd(UpdateEndApplied);
        case ServiceEventKind::NoUpdate:
            return FireUpdateEnd(UpdateEndUpToDate);
        case ServiceEventKind::UpdateFailed:
            return FireUpdateEnd(UpdateEndFailed);
        case ServiceEventKind::UpdatesNotSetUp:
            return FireUpdateEnd(UpdateEndNotSetUp);
        default:
            return;
    }
}

void CConnector::FireUpdateEnd(UpdateEndResult result) {
    auto object = UpdateEndEventArgumentImpl::Create();
    if (!object) return;
    object->result = result;
    events_.Fire(ConnectorEvents::kOnUpdateEnd, object.Get());
}

HRESULT CConnector::EnumConnectionPoints(IEnumConnectionPoints** points) {
    if (points == nullptr) return E_POINTER;
    *points = nullptr;
    // The one point, _IConnectorEvents'; the enumerator holds it (and so this object).
    events_.AddRef();
    return ConnectionPointEnumerator::Create({&events_}, points);
}

HRESULT CConnector::FindConnectionPoint(REFIID iid, IConnectionPoint** point) {
    if (point == nullptr) return E_POINTER;
    *point = nullptr;
    if (iid != _IConnectorEvents::kIid) return CONNECT_E_NOCONNECTION;
    events_.AddRef();
    *point = &events_;
    return S_OK;
}

HRESULT CConnector::EventsPoint::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid != IConnectionPoint::kIid && iid != IUnknown::kIid) return E_NOINTERFACE;
    AddRef();
    *object = this;
    return S_OK;
}

HRESULT CConnector::EventsPoint::GetConnectionInterface(IID* iid) {
    if (iid == nullptr) return E_POINTER;
    *iid = _IConnectorEvents::kIid;
    return S_OK;
}

HRESULT CConnector::EventsPoint::GetConnectionPointContainer(
    IConnectionPointContainer** container) {
    if (container == nullptr) return E_POINTER;
    owner_.AddRef();
    *container = &owner_;
    return S_OK;
}

HRESULT CConnector::EventsPoint::Advise(IUnknown* sink, ULONG* cookie) {
    if (sink == nullptr || cookie == nullptr) return E_POINTER;
    *cookie = 0;
    IDispatch* events = nullptr;
    if (FAILED(sink->QueryInterface(_IConnectorEvents::kIid, reinterpret_cast<void**>(&events))) ||
        events == nullptr) {
        return CONNECT_E_CANNOTCONNECT;
    }
    std::lock_guard hold(lock_);
    try {
        sinks_.emplace_back(next_cookie_, platform::com::ComPtr<IDispatch>::Attach(events));
    } catch (...) {
        events->Release();
        return E_OUTOFMEMORY;
    }
    *cookie = next_cookie_++;
    return S_OK;
}

HRESULT CConnector::EventsPoint::Unadvise(ULONG cookie) {
    platform::com::ComPtr<IDispatch> dropped;  // released after the lock
    std::unique_lock hold(lock_);
    auto it = sinks_.begin();
    while (it != sinks_.end() && it->first != cookie) ++it;
    if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
    dropped = std::move(it->second);
    sinks_.erase(it);
    // A delivery under way on another thread still calls (and then releases) the sink: the
    // caller may free it once this returns, so wait for it. A sink unadvising from its own
    // delivery does not wait for itself.
    const std::thread::id self = std::this_thread::get_id();
    delivered_.wait(hold, [&] {
        for (std::thread::id thread : delivering_) {
            if (thread == self) return true;
        }
        return delivering_.empty();
    });
    return S_OK;
}

HRESULT CConnector::EventsPoint::EnumConnections(IEnumConnections** connections) {
    if (connections == nullptr) return E_POINTER;
    *connections = nullptr;
    std::vector<CONNECTDATA> advised;
    {
        std::lock_guard hold(lock_);
        try {
            advised.reserve(sinks_.size());
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        for (const auto& [cookie, sink] : sinks_) {
            sink->AddRef();
            advised.push_back(CONNECTDATA{static_cast<IUnknown*>(sink.Get()), cookie});
        }
    }
    return ConnectionEnumerator::Create(std::move(advised), connections);
}

void CConnector::EventsPoint::Clear() {
    std::vector<std::pair<ULONG, platform::com::ComPtr<IDispatch>>> dropped;
    std::lock_guard hold(lock_);
    dropped.swap(sinks_);
}

void CConnector::EventsPoint::Fire(DISPID id, IDispatch* argument) {
    std::vector<platform::com::ComPtr<IDispatch>> sinks;
    const std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard hold(lock_);
        for (const auto& [cookie, sink] : sinks_) sinks.push_back(sink);
        delivering_.push_back(self);
    }
    // Done (the sinks' references given back) before an Unadvise that waits returns.
    struct Delivered {
        EventsPoint& point;
        std::vector<platform::com::ComPtr<IDispatch>>& sinks;
        std::thread::id self;
        ~Delivered() {
            sinks.clear();
            {
                std::lock_guard hold(point.lock_);
                auto at = std::find(point.delivering_.begin(), point.delivering_.end(), self);
                if (at != point.delivering_.end()) point.delivering_.erase(at);
            }
            point.delivered_.notify_all();
        }
    } delivered{*this, sinks, self};
    // Sinks run outside the lock, so one may unadvise (or advise another) from its call.
    for (const auto& sink : sinks) {
        VARIANT value;
        VariantInit(&value);
        DISPPARAMS params{nullptr, nullptr, 0, 0};
        if (id != ConnectorEvents::kOnConnectionBroken) {
            value.vt = VT_DISPATCH;
            value.pdispVal = argument;
            if (argument != nullptr) argument->AddRef();
            params.rgvarg = &value;
            params.cArgs = 1;
        }
        VARIANT result;
        VariantInit(&result);
        try {
            sink->Invoke(id, GUID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                         nullptr, nullptr);
        } catch (...) {
        }
        VariantClear(&result);
        VariantClear(&value);
    }
}

// ---- IDispatch side of IConnector ------------------------------------------------------------

namespace {

// Writes an object result into the VARIANT, or releases it when there is no slot.
template <class I>
void ObjectResult(I* object, VARIANT* result) {
    if (result != nullptr) {
        ToVariant(object, *result);
    } else if (object != nullptr) {
        object->Release();
    }
}

HRESULT CallGetDatabaseInfo(void* self, DISPPARAMS* params, VARIANT* result) {
    int64_t type = 0;
    if (HRESULT hr = ArgumentInteger(params, 0, type); FAILED(hr)) return hr;
    IDatabaseInfo* info = nullptr;
    HRESULT hr = static_cast<CConnector*>(self)->GetDatabaseInfo(static_cast<DatabaseType>(type),
                                                                 &info);
    if (SUCCEEDED(hr)) ObjectResult(info, result);
    return hr;
}

HRESULT CallGetDigitalSignature(void* self, DISPPARAMS* params, VARIANT* result) {
    BSTR path = nullptr;
    if (HRESULT hr = ArgumentText(params, 0, path); FAILED(hr)) return hr;
    IDigitalSignature* signature = nullptr;
    HRESULT hr = static_cast<CConnector*>(self)->GetDigitalSignature(path, &signature);
    if (SUCCEEDED(hr)) ObjectResult(signature, result);
    return hr;
}

HRESULT CallGetLastScanInfo(void* self, DISPPARAMS* params, VARIANT* result) {
    int64_t type = 0;
    if (HRESULT hr = ArgumentInteger(params, 0, type); FAILED(hr)) return hr;
    IScanInfo* info = nullptr;
    HRESULT hr =
        static_cast<CConnector*>(self)->GetLastScanInfo(static_cast<ScanTypeConnector>(type), &info);
    if (SUCCEEDED(hr)) ObjectResult(info, result);
    return hr;
}

HRESULT CallGetRealTimeProtectionState(void* self, DISPPARAMS*, VARIANT* result) {
    RealTimeProtectionState state = RealTimeProtectionStateUndefined;
    HRESULT hr = static_cast<CConnector*>(self)->GetRealTimeProtectionState(&state);
    if (SUCCEEDED(hr) && result != nullptr) ToVariant(state, *result);
    return hr;
}

HRESULT CallSetRealTimeProtectionState(void* self, DISPPARAMS* params, VARIANT*) {
    int64_t state = 0, minutes = 0;
    if (HRESULT hr = ArgumentInteger(params, 0, state); FAILED(hr)) return hr;
    if (params->cArgs > 1) {
        if (HRESULT hr = ArgumentInteger(params, 1, minutes); FAILED(hr)) return hr;
    }
    if (minutes < INT32_MIN || minutes > INT32_MAX) return E_INVALIDARG;
    return static_cast<CConnector*>(self)->SetRealTimeProtectionState(
        static_cast<RealTimeProtectionState>(state), static_cast<LONG>(minutes));
}

HRESULT CallScan(void* self, DISPPARAMS* params, VARIANT*) {
    int64_t type = 0;
    IUnknown* argument = nullptr;
    int64_t* taskId = nullptr;
    if (HRESULT hr = ArgumentInteger(params, 0, type); FAILED(hr)) return hr;
    if (HRESULT hr = ArgumentObject(params, 1, argument); FAILED(hr)) return hr;
    if (HRESULT hr = ArgumentInt64Slot(params, 2, taskId); FAILED(hr)) return hr;
    return static_cast<CConnector*>(self)->Scan(static_cast<ScanTypeConnector>(type), nullptr,
                                                taskId);
}

HRESULT CallUpdateDatabase(void* self, DISPPARAMS*, VARIANT*) {
    return static_cast<CConnector*>(self)->UpdateDatabase();
}

HRESULT CallGetAllScanInfo(void* self, DISPPARAMS*, VARIANT* result) {
    IScanInfo* info = nullptr;
    HRESULT hr = static_cast<CConnector*>(self)->GetAllScanInfo(&info);
    if (SUCCEEDED(hr)) ObjectResult(info, result);
    return hr;
}

HRESULT CallScanCustomPath(void* self, DISPPARAMS* params, VARIANT*) {
    BSTR path = nullptr;
    int64_t* taskId = nullptr;
    if (HRESULT hr = ArgumentText(params, 0, path); FAILED(hr)) return hr;
    if (HRESULT hr = ArgumentInt64Slot(params, 1, taskId); FAILED(hr)) return hr;
    return static_cast<CConnector*>(self)->ScanCustomPath(path, taskId);
}

}  // namespace

std::span<const DispatchMember> CConnector::Members() {
    static const DispatchMember members[] = {
        {u"GetDatabaseInfo", 1, DISPATCH_METHOD, &CallGetDatabaseInfo},
        {u"GetDigitalSignature", 2, DISPATCH_METHOD, &CallGetDigitalSignature},
        {u"GetLastScanInfo", 3, DISPATCH_METHOD, &CallGetLastScanInfo},
        {u"GetRealTimeProtectionState", 4, DISPATCH_METHOD, &CallGetRealTimeProtectionState},
        {u"SetRealTimeProtectionState", 5, DISPATCH_METHOD, &CallSetRealTimeProtectionState},
        {u"Scan", 6, DISPATCH_METHOD, &CallScan},
        {u"UpdateDatabase", 7, DISPATCH_METHOD, &CallUpdateDatabase},
        {u"GetAllScanInfo", 8, DISPATCH_METHOD, &CallGetAllScanInfo},
        {u"ScanCustomPath", 9, DISPATCH_METHOD, &CallScanCustomPath},
    };
    return members;
}

}  // namespace Velnor::Connector
