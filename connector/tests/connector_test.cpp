// CConnector over its pipe client against a scripted service on real sockets: argument
// checks, replies into results, the refused switch, bounded waits, log transfers, events
// and the automation side.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "connector.h"
#include "results.h"
#include "support/event_sink.h"
#include "support/fake_service.h"

namespace {

using namespace Velnor::Connector;
using connector_test::Eventually;
using connector_test::FakeService;
using platform::com::ComPtr;

ServiceSystemInfoResponse SystemInfo(bool protection) {
    ServiceSystemInfoResponse info;
    info.DatabaseVersion = 42;
    info.ReservedDate1 = 111;
    info.RealTimeStartTime = 222;
    info.DatabaseDate = 333;
    info.ComputerProtection = protection;
    return info;
}

ScanLogDetail Detail(int64_t task, std::u16string file) {
    ScanLogDetail detail;
    detail.TaskId = task;
    detail.FileName = std::move(file);
    detail.MalwareName = u"Test.Threat";
    detail.Action = 1;
    detail.CreationTime = 1700000000;
    return detail;
}

SerializedObject Page(std::vector<ScanLogDetail> details, bool last, bool first = false) {
    ServiceScanLogDetailsEventArgument page;
    page.Items = std::move(details);
    page.IsLastPage = last;
    page.IsFirstPage = first;
    return ServiceEvent::MakeScanLogDetails(page);
}

// What a sink was called with.
struct Call {
    DISPID id = 0;
    int64_t taskId = 0;
    int32_t type = 0;
    int64_t maxProgress = -1;
    int64_t startTime = -1;
    HRESULT threat = E_FAIL;
    std::u16string threatName;
    int32_t endState = -1;  // a task end's
    int32_t updateResult = -1;  // an update run end's
};

class RecordingSink final : public connector_test::EventSink {
  public:
    HRESULT Invoke(DISPID id, REFIID, LCID, uint16_t, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                   uint32_t*) override {
        Call call;
        call.id = id;
        ComPtr<IUpdateEndEventArgument> update;
        if (params->cArgs == 1 && SUCCEEDED(params->rgvarg[0].pdispVal->QueryInterface(
                                      IUpdateEndEventArgument::kIid, update.PutVoid()))) {
            UpdateEndResult result{};
            update->get_Result(&result);
            call.updateResult = result;
        } else if (params->cArgs == 1) {
            ComPtr<IScanEventArgument> scan;
            params->rgvarg[0].pdispVal->QueryInterface(IScanEventArgument::kIid, scan.PutVoid());
            ScanTypeConnector type{};
            scan->get_Type(&type);
            call.type = type;
            scan->get_TaskId(&call.taskId);
            scan->get_MaxProgress(&call.maxProgress);
            ComPtr<ITaskEventArgument> task;
            if (SUCCEEDED(params->rgvarg[0].pdispVal->QueryInterface(ITaskEventArgument::kIid,
                                                                     task.PutVoid())))
                task->get_StartTime(&call.startTime);
            ComPtr<ITaskEndEventArgument2> ended;
            if (SUCCEEDED(params->rgvarg[0].pdispVal->QueryInterface(ITaskEndEventArgument2::kIid,
                                                                     ended.PutVoid()))) {
                ScanEndState state{};
                ended->get_EndState(&state);
                call.endState = state;
            }
            ComPtr<IFileEndEventArgument> end;
            if (SUCCEEDED(params->rgvarg[0].pdispVal->QueryInterface(IFileEndEventArgument::kIid,
                                                                     end.PutVoid()))) {
                IMalwareSignature* threat = nullptr;
                call.threat = end->get_Threat(&threat);
                if (threat != nullptr) {
                    BSTR name = nullptr;
                    threat->get_ThreatName(&name);
                    call.threatName = platform::com::BstrView(name);
                    SysFreeString(name);
                    threat->Release();
                }
            }
        }
        std::lock_guard hold(lock);
        calls.push_back(call);
        return S_OK;
    }
    std::vector<Call> Calls() {
        std::lock_guard hold(lock);
        return calls;
    }
    std::mutex lock;
    std::vector<Call> calls;
};

ULONG Advise(IConnector* connector, IDispatch* sink) {
    ComPtr<IConnectionPointContainer> container;
    connector->QueryInterface(IConnectionPointContainer::kIid, container.PutVoid());
    ComPtr<IConnectionPoint> point;
    container->FindConnectionPoint(_IConnectorEvents::kIid, point.Put());
    ULONG cookie = 0;
    EXPECT_EQ(point->Advise(sink, &cookie), S_OK);
    return cookie;
}

class ConnectorTest : public connector_test::ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        name_ = NewPipeName();
        service_ = std::make_unique<FakeService>(name_);
        service_->SetAnswer([this](const ServiceRequest& request) { return Answer(request); });
    }
    void TearDown() override {
        connector_.Reset();
        client_.reset();
        service_.reset();
    }
    CConnector& Connector(std::chrono::milliseconds timeout = kServiceTimeout) {
        client_ = std::make_unique<ConnectorPipeClient>(name_, timeout);
        connector_ = CConnector::Create(*client_);
        return *connector_;
    }
    std::vector<int32_t> KindsAfterConnect() {
        std::vector<int32_t> kinds = service_->Kinds();
        if (!kinds.empty() && kinds.front() == 36) kinds.erase(kinds.begin());
        return kinds;
    }

    SerializedObject Answer(const ServiceRequest& request) {
        std::lock_guard hold(lock_);
        switch (request.Kind) {
            case ServiceRequestKind::GetSystemInfo:
                return connector_test::Reply<ServiceResponseKind::SystemInfo>(
                    SystemInfo(protection_));
            case ServiceRequestKind::DisableAllProtectionNotify:
                if (honourSwitch_) protection_ = false;
                return {};
            case ServiceRequestKind::DisableProtectionWithTimer:
                lastTimer_ = *request.ArgumentAs<DisableProtectionWithTimerActionRequest>();
                if (honourSwitch_) protection_ = false;
                return {};
            case ServiceRequestKind::QuickScan: {
                ServiceScanTaskResponse task;
                task.TaskId = 1234;
                return connector_test::Reply<ServiceResponseKind::ScanTask>(task);
            }
            case ServiceRequestKind::ScanFiles: {
                lastPaths_ = request.ArgumentAs<ServiceScanFilesRequest>()->Paths;
                ServiceScanTaskResponse task;
                task.TaskId = 99;
                return connector_test::Reply<ServiceResponseKind::ScanTask>(task);
            }
            case ServiceRequestKind::GetDigitalSignature: {
                ServiceDigitalSignatureResponse signature;
                if (request.ArgumentAs<ServiceDigitalSignatureRequest>()->Path == u"/signed") {
                    signature.IsValid = true;
                    signature.IssuedBy = u"Root CA";
                    signature.IssuedTo = u"Maker";
                    signature.SerialNumber = {1, 2, 3};
                }
                return connector_test::Reply<ServiceResponseKind::DigitalSignature>(signature);
            }
            case ServiceRequestKind::GetLastScanLogWithTaskType: {
                ServiceLastScanLogWithTaskTypeResponse last;
                last.Log = lastLog_;
                return connector_test::Reply<ServiceResponseKind::LastScanLogWithTaskType>(last);
            }
            case ServiceRequestKind::GetAllScanLogAvailable: {
                ServiceAllScanLogAvailableResponse available;
                available.IsAvailable = !pages_.empty();
                return connector_test::Reply<ServiceResponseKind::AllScanLogAvailable>(available);
            }
            case ServiceRequestKind::PageScanLogDetails:
            case ServiceRequestKind::PageAllScanLogDetails:
                for (const SerializedObject& page : pages_) service_->Broadcast(page);
                return {};
            default:
                return {};
        }
    }

    std::u16string name_;
    std::unique_ptr<FakeService> service_;
    std::unique_ptr<ConnectorPipeClient> client_;
    ComPtr<CConnector> connector_;
    std::mutex lock_;
    bool protection_ = true;
    bool honourSwitch_ = true;
    DisableProtectionWithTimerActionRequest lastTimer_;
    std::vector<std::u16string> lastPaths_;
    ScanLog lastLog_;
    std::vector<SerializedObject> pages_;
};

TEST_F(ConnectorTest, ArgumentErrorsSendNothing) {
    CConnector& c = Connector();
    ComPtr<IDatabaseInfo> info;
    int64_t task = 77;
    EXPECT_EQ(c.GetDatabaseInfo(DatabaseTypeUndefined, info.Put()), E_INVALIDARG);
    EXPECT_EQ(c.GetDatabaseInfo(static_cast<DatabaseType>(4), info.Put()), E_INVALIDARG);
    EXPECT_EQ(c.GetDatabaseInfo(DatabaseTypeMalware, nullptr), E_POINTER);
    EXPECT_EQ(c.SetRealTimeProtectionState(RealTimeProtectionStateSuspended, 45), E_INVALIDARG);
    EXPECT_EQ(c.SetRealTimeProtectionState(RealTimeProtectionStateUndefined, 0), E_INVALIDARG);
    EXPECT_EQ(c.SetRealTimeProtectionState(static_cast<RealTimeProtectionState>(5), 0),
              E_INVALIDARG);
    EXPECT_EQ(c.Scan(ScanTypeCustom, nullptr, &task), E_POINTER);
    EXPECT_EQ(c.Scan(ScanTypeRemovableDrives, nullptr, &task), E_POINTER);
    EXPECT_EQ(c.Scan(ScanTypeQuick, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(c.Scan(ScanTypeRealTime, nullptr, &task), S_OK);
    EXPECT_EQ(task, 77);
    EXPECT_EQ(c.ScanCustomPath(nullptr, &task), E_POINTER);
    EXPECT_EQ(c.GetDigitalSignature(nullptr, nullptr), E_POINTER);
    EXPECT_EQ(c.GetRealTimeProtectionState(nullptr), E_POINTER);
    EXPECT_EQ(c.GetLastScanInfo(ScanTypeQuick, nullptr), E_POINTER);
    EXPECT_EQ(c.GetAllScanInfo(nullptr), E_POINTER);
    EXPECT_TRUE(KindsAfterConnect().empty());
}

TEST_F(ConnectorTest, RepliesBecomeResults) {
    CConnector& c = Connector();
    ComPtr<IDatabaseInfo> info;
    ASSERT_EQ(c.GetDatabaseInfo(DatabaseTypeBenware, info.Put()), S_OK);
    DatabaseType type{};
    LONG version = 0;
    int64_t created = 0, updated = 0;
    info->get_Type(&type);
    info->get_Version(&version);
    info->get_CreationTime(&created);
    info->get_UpdateTime(&updated);
    // The creation time is the real-time log's start, not the database's own (111).
    EXPECT_EQ(std::make_tuple(type, version, created, updated),
              std::make_tuple(DatabaseTypeBenware, 42, int64_t{222}, int64_t{333}));

    RealTimeProtectionState state{};
    EXPECT_EQ(c.GetRealTimeProtectionState(&state), S_OK);
    EXPECT_EQ(state, RealTimeProtectionStateEnabled);

    ComPtr<IDigitalSignature> signature;
    EXPECT_EQ(c.GetDigitalSignature(platform::com::MakeBstr(u"/unsigned").get(), signature.Put()),
              E_FAIL);
    ASSERT_EQ(c.GetDigitalSignature(platform::com::MakeBstr(u"/signed").get(), signature.Put()),
              S_OK);
    LONG valid = 0;
    signature->get_IsValid(&valid);
    EXPECT_EQ(valid, 1);
    SAFEARRAY* serial = nullptr;
    ASSERT_EQ(signature->get_SerialNumber(&serial), S_OK);
    EXPECT_EQ(platform::com::ByteArrayView(serial).size(), 3u);
    SafeArrayDestroy(serial);

    int64_t task = 0;
    EXPECT_EQ(c.Scan(ScanTypeQuick, nullptr, &task), S_OK);
    EXPECT_EQ(task, 1234);
    // The path goes up to its first NUL.
    const char16_t withNul[] = u"/data\0rest";
    platform::com::UniqueBstr path(SysAllocStringLen(withNul, 10));
    EXPECT_EQ(c.ScanCustomPath(path.get(), &task), S_OK);
    EXPECT_EQ(task, 99);
    EXPECT_EQ(lastPaths_, std::vector<std::u16string>{u"/data"});
    EXPECT_EQ(c.UpdateDatabase(), S_OK);  // the empty reply is the answer
}

TEST_F(ConnectorTest, SwitchingOffIsCheckedByReadingTheStateBack) {
    CConnector& c = Connector();
    honourSwitch_ = false;  // as the service answers a peer that is not an administrator
    EXPECT_EQ(c.SetRealTimeProtectionState(RealTimeProtectionStateDisabled, 0), E_ACCESSDENIED);
    EXPECT_EQ(c.SetRealTimeProtectionState(RealTimeProtectionStateSuspended, 240), E_ACCESSDENIED);
    EXPECT_EQ(lastTimer_.Minutes, 240);
    EXPECT_EQ(lastTimer_.Switch, 1);
    honourSwitch_ = true;
    EXPECT_EQ(c.SetRealTimeProtectionState(RealTimeProtectionStateDisabled, 0), S_OK);
    RealTimeProtectionState state{};
    EXPECT_EQ(c.GetRealTimeProtectionState(&state), S_OK);
    EXPECT_EQ(state, RealTimeProtectionStateDisabled);
    EXPECT_EQ(c.SetRealTimeProtectionState(RealTimeProtectionStateEnabled, 0), S_OK);
}

TEST_F(ConnectorTest, EveryWaitEndsInFailureWhenNoAnswerComes) {
    // A service that takes requests and never answers them.
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    service_->SetAnswer([&](const ServiceRequest&) -> SerializedObject {
        std::unique_lock hold(gate);
        opened.wait(hold, [&] { return open; });
        return {};
    });
    // Each failure says why: no answer in time, or no service to ask.
    const HRESULT noAnswer = Velnor::ConnectorErrors::kServiceNoAnswer;
    const HRESULT notRunning = Velnor::ConnectorErrors::kServiceNotRunning;
    CConnector& c = Connector(std::chrono::milliseconds(300));
    RealTimeProtectionState state{};
    EXPECT_EQ(c.GetRealTimeProtectionState(&state), noAnswer);
    int64_t task = 0;
    EXPECT_EQ(c.Scan(ScanTypeQuick, nullptr, &task), noAnswer);
    {
        std::lock_guard hold(gate);
        open = true;
    }
    opened.notify_all();

    // No service at all: each call fails at once.
    service_.reset();
    ASSERT_TRUE(Eventually([&] { return client_->Exchange({}).Received == false; }));
    EXPECT_EQ(c.UpdateDatabase(), notRunning);
    ComPtr<IScanInfo> info;
    EXPECT_EQ(c.GetAllScanInfo(info.Put()), notRunning);
    BSTR path = SysAllocString(u"/x");
    EXPECT_EQ(c.ScanCustomPath(path, &task), notRunning);
    SysFreeString(path);
    EXPECT_EQ(c.SetRealTimeProtectionState(RealTimeProtectionStateEnabled, 0), notRunning);
}

TEST_F(ConnectorTest, LogTransfersCollectTheirOwnDetails) {
    CConnector& c = Connector(std::chrono::milliseconds(2000));
    ASSERT_TRUE(service_->WaitForEventClients(1));
    lastLog_.TaskId = 7;
    lastLog_.ScanType = ScanTypeQuick;
    lastLog_.StartDate = 100;
    lastLog_.EndDate = 200;
    lastLog_.InfectedObjectsCount = 3;
    lastLog_.ScannedObjectsCount = 64442;
    lastLog_.EndState = ScanEndStopped;
    pages_ = {
        Page({Detail(7, u"/a"), Detail(7, u"/b%s")}, false, true),
        Page({Detail(7, u"/c")}, false),
        Page({}, true),
    };
    ComPtr<IScanInfo> info;
    ASSERT_EQ(c.GetLastScanInfo(ScanTypeQuick, info.Put()), S_OK);
    // How the scan ended, and what it scanned until then.
    ComPtr<IScanInfo2> told;
    ASSERT_EQ(info->QueryInterface(IScanInfo2::kIid, told.PutVoid()), S_OK);
    ScanEndState state{};
    int64_t scanned = 0;
    told->get_EndState(&state);
    told->get_ScannedObjectCount(&scanned);
    EXPECT_EQ(state, ScanEndStopped);
    EXPECT_EQ(scanned, 64442);
    ComPtr<IScanLogCollection> log, again;
    ASSERT_EQ(info->get_Log(log.Put()), S_OK);
    ASSERT_EQ(info->get_Log(again.Put()), S_OK);
    EXPECT_NE(log.Get(), again.Get());
    LONG count = 0;
    log->get_Count(&count);
    EXPECT_EQ(count, 3);
    ComPtr<IScanLogItem> item;
    ASSERT_EQ(log->get_Item(1, item.Put()), S_OK);
    BSTR name = nullptr;
    item->get_ObjectName(&name);
    EXPECT_EQ(platform::com::BstrView(name), u"/b%s");
    SysFreeString(name);
    EXPECT_EQ(log->get_Item(3, item.Put()), E_INVALIDARG);

    // All details: every page until the end of the pass.
    pages_ = {Page({Detail(7, u"/a")}, false, true), Page({Detail(8, u"/x")}, false),
              Page({}, true)};
    ASSERT_EQ(c.GetAllScanInfo(info.Put()), S_OK);
    ASSERT_EQ(info->get_Log(log.Put()), S_OK);
    log->get_Count(&count);
    EXPECT_EQ(count, 2);
    int64_t start = -1;
    info->get_StartTime(&start);
    EXPECT_EQ(start, 0);

    // Nothing stored: an empty log at once, and a last scan without detections asks for none.
    pages_.clear();
    ASSERT_EQ(c.GetAllScanInfo(info.Put()), S_OK);
    ASSERT_EQ(info->get_Log(log.Put()), S_OK);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(log->get__NewEnum(&unknown), S_OK);
    ComPtr<IEnumVARIANT> items;
    unknown->QueryInterface(IEnumVARIANT::kIid, items.PutVoid());
    unknown->Release();
    VARIANT v;
    ULONG fetched = 9;
    EXPECT_EQ(items->Next(1, &v, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    lastLog_.InfectedObjectsCount = 0;
    ASSERT_EQ(c.GetLastScanInfo(ScanTypeQuick, info.Put()), S_OK);
    const std::vector<int32_t> kinds = service_->Kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 60), 1);

    // A listing cut short (no closing page) fails its call once the time is up; the next
    // listing's first page ends it, and that listing goes to the next call whole.
    lastLog_.InfectedObjectsCount = 1;
    pages_ = {Page({Detail(7, u"/cut")}, false, true)};
    EXPECT_EQ(c.GetLastScanInfo(ScanTypeQuick, info.Put()), E_FAIL);
    pages_ = {Page({Detail(7, u"/whole")}, false, true), Page({}, true)};
    ASSERT_EQ(c.GetLastScanInfo(ScanTypeQuick, info.Put()), S_OK);
    ASSERT_EQ(info->get_Log(log.Put()), S_OK);
    log->get_Count(&count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(client_->PendingTransfers(), 0u);

    // A transfer the service never finishes ends in failure.
    pages_.clear();
    EXPECT_EQ(c.GetLastScanInfo(ScanTypeQuick, info.Put()), E_FAIL);
}

TEST_F(ConnectorTest, ASystemInfoReplyOlderThanASwitchEventLeavesTheFlag) {
    // The reply to the connection's first request is held until protection has been
    // switched off by an event; the reply, asked before the switch, must not undo it.
    std::mutex lock;
    std::condition_variable switched;
    bool eventHeard = false;
    service_->SetAnswer([&](const ServiceRequest& request) {
        if (request.Kind == ServiceRequestKind::GetSystemInfo) {
            std::unique_lock hold(lock);
            switched.wait_for(hold, kServiceTimeout, [&] { return eventHeard; });
            ServiceSystemInfoResponse info = SystemInfo(true);
            info.NotificationsDisabled = true;  // stored after the flag: the reply's mark
            return connector_test::Reply<ServiceResponseKind::SystemInfo>(info);
        }
        return Answer(request);
    });
    Connector();
    ASSERT_TRUE(service_->WaitForEventClients(1));
    service_->Broadcast(ServiceEvent::MakeSimple(ServiceEventKind::AllProtectionDisabled));
    ASSERT_TRUE(Eventually([&] { return !client_->GetRealTimeFlag(); }));
    {
        std::lock_guard hold(lock);
        eventHeard = true;
    }
    switched.notify_all();
    ASSERT_TRUE(Eventually([&] { return client_->NotificationsDisabled(); }));
    EXPECT_FALSE(client_->GetRealTimeFlag());
    service_->SetAnswer([this](const ServiceRequest& request) { return Answer(request); });
}

TEST_F(ConnectorTest, ScanEventsReachEverySinkOfEveryConnectorOnce) {
    CConnector& first = Connector();
    ComPtr<CConnector> second = CConnector::Create(*client_);
    RecordingSink sinks[2];
    Advise(&first, &sinks[0]);
    Advise(second.Get(), &sinks[1]);
    // Connectors made and released meanwhile leave no listener behind.
    for (int i = 0; i < 5; ++i) CConnector::Create(*client_);
    EXPECT_EQ(client_->ListenerCount(), 2u);
    ASSERT_TRUE(service_->WaitForEventClients(1));

    ServiceScanTaskBeginArgument realTime;
    realTime.Type = ScanTypeRealTime;
    service_->Broadcast(ServiceEvent::MakeTaskBegin(realTime));
    ServiceScanTaskBeginArgument begin;
    begin.TaskId = 5;
    begin.Type = ScanTypeCustom;
    begin.MaxProgress = 10000;
    service_->Broadcast(ServiceEvent::MakeTaskBegin(begin));
    ServiceFileEndEventArgument clean;
    clean.TaskId = 5;
    clean.Type = ScanTypeCustom;
    clean.Path = u"/clean";
    clean.MaxProgress = 10000;
    clean.CompletionFlag = true;
    service_->Broadcast(ServiceEvent::MakeFileEnd(clean));
    ServiceFileEndEventArgument infected = clean;
    infected.Path = u"/bad";
    infected.IsInfected = true;
    infected.ThreatName = u"Test.Threat";
    service_->Broadcast(ServiceEvent::MakeFileEnd(infected));
    // A file the service could not scan ends without its completion flag.
    ServiceFileEndEventArgument unscanned = clean;
    unscanned.Path = u"/unreadable";
    unscanned.CompletionFlag = false;
    service_->Broadcast(ServiceEvent::MakeFileEnd(unscanned));
    service_->Broadcast(ServiceEvent::MakeSimple(ServiceEventKind::AllProtectionDisabled));
    ServiceScanTaskEndArgument end;
    end.TaskId = 5;
    end.Type = ScanTypeCustom;
    end.MaxProgress = 10000;
    end.StartTime = 50;
    end.EndState = ScanEndServiceStopped;
    service_->Broadcast(ServiceEvent::Make<ServiceEventKind::TaskEnd>(end));

    for (RecordingSink& sink : sinks) {
        ASSERT_TRUE(Eventually([&] { return sink.Calls().size() == 5; }));
        std::vector<Call> calls = sink.Calls();
        EXPECT_EQ(calls[0].id, 3);
        EXPECT_EQ(calls[0].taskId, 5);
        EXPECT_EQ(calls[0].maxProgress, 10000);
        EXPECT_EQ(calls[0].startTime, 0);
        EXPECT_EQ(calls[1].id, 2);
        EXPECT_EQ(calls[1].threat, S_FALSE);
        EXPECT_EQ(calls[2].threat, S_OK);
        EXPECT_EQ(calls[2].threatName, u"Test.Threat");
        EXPECT_EQ(calls[3].threat, E_FAIL);
        EXPECT_EQ(calls[4].id, 4);
        EXPECT_EQ(calls[4].maxProgress, 0);
        EXPECT_EQ(calls[4].startTime, 50);
        EXPECT_EQ(calls[4].endState, ScanEndServiceStopped);
    }
    // The flag is the client's own listener's, which may hear event 4 after the sinks.
    EXPECT_TRUE(Eventually([&] { return !client_->GetRealTimeFlag(); }));

    // The service goes away: sinks hear of it, so a follower of a scan stops waiting.
    service_.reset();
    for (RecordingSink& sink : sinks) {
        ASSERT_TRUE(Eventually([&] { return sink.Calls().size() == 6; }));
        EXPECT_EQ(sink.Calls()[5].id, Velnor::ConnectorEvents::kOnConnectionBroken);
    }
    second.Reset();
    EXPECT_EQ(client_->ListenerCount(), 1u);
    connector_.Reset();  // before the sinks go
    for (RecordingSink& sink : sinks) EXPECT_TRUE(sink.WaitUntilReleased());
}

// Each end of an update run reaches the sinks as OnUpdateEnd with how it ended; the run's
// progress and the other update news do not.
TEST_F(ConnectorTest, UpdateRunEndsReachTheSinksWithHowTheyEnded) {
    RecordingSink sink;
    Advise(&Connector(), &sink);
    ASSERT_TRUE(service_->WaitForEventClients(1));
    ServiceUpdateProgressArgument progress;
    progress.Percent = 40;
    service_->Broadcast(ServiceEvent::MakeUpdateProgress(progress));
    service_->Broadcast(ServiceEvent::MakeSimple(ServiceEventKind::UpdateAvailable));
    service_->Broadcast(ServiceEvent::Make<ServiceEventKind::UpdateApplied>(ServiceUpdateEventArguments{}));
    for (ServiceEventKind kind : {ServiceEventKind::NoUpdate, ServiceEventKind::UpdateFailed,
                                  ServiceEventKind::UpdatesNotSetUp}) {
        service_->Broadcast(ServiceEvent::MakeSimple(kind));
    }
    ASSERT_TRUE(Eventually([&] { return sink.Calls().size() == 4; }));
    const std::vector<Call> calls = sink.Calls();
    const int32_t results[] = {UpdateEndApplied, UpdateEndUpToDate, UpdateEndFailed, UpdateEndNotSetUp};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(calls[i].id, Velnor::ConnectorEvents::kOnUpdateEnd);
        EXPECT_EQ(calls[i].updateResult, results[i]);
    }
    connector_.Reset();  // before the sink goes
    EXPECT_TRUE(sink.WaitUntilReleased());
}

// A sink whose call waits (up to a bound) to see whether its Unadvise returned meanwhile,
// or that unadvises itself from its call.
class UnadvisingSink final : public connector_test::EventSink {
  public:
    HRESULT Invoke(DISPID, REFIID, LCID, uint16_t, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                   uint32_t*) override {
        std::unique_lock hold(lock);
        if (self != nullptr) {
            selfResult = self->Unadvise(cookie);
        } else {
            entered = true;
            changed.notify_all();
            sawUnadvised = changed.wait_for(hold, std::chrono::seconds(1), [&] { return unadvised; });
        }
        ++calls;
        changed.notify_all();
        return S_OK;
    }
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false, unadvised = false, sawUnadvised = false;
    int calls = 0;
    IConnectionPoint* self = nullptr;  // set: the call unadvises this sink
    ULONG cookie = 0;
    HRESULT selfResult = E_FAIL;
};

TEST_F(ConnectorTest, UnadviseReturnsOnlyOnceADeliveryUnderWayIsDone) {
    CConnector& connector = Connector();
    ComPtr<IConnectionPointContainer> container;
    connector.QueryInterface(IConnectionPointContainer::kIid, container.PutVoid());
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(_IConnectorEvents::kIid, point.Put()), S_OK);
    ASSERT_TRUE(service_->WaitForEventClients(1));
    ServiceScanTaskBeginArgument begin;
    begin.TaskId = 5;
    begin.Type = ScanTypeCustom;

    // Unadvised on another thread while its call runs: the caller may free the sink once
    // Unadvise returns, so that must come after the call and its reference are done.
    UnadvisingSink waiting;
    ULONG cookie = 0;
    ASSERT_EQ(point->Advise(&waiting, &cookie), S_OK);
    service_->Broadcast(ServiceEvent::MakeTaskBegin(begin));
    {
        std::unique_lock hold(waiting.lock);
        ASSERT_TRUE(waiting.changed.wait_for(hold, std::chrono::seconds(30),
                                             [&] { return waiting.entered; }));
    }
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    {
        std::lock_guard hold(waiting.lock);
        waiting.unadvised = true;
        EXPECT_EQ(waiting.calls, 1);
        EXPECT_FALSE(waiting.sawUnadvised);
    }
    waiting.changed.notify_all();
    EXPECT_EQ(waiting.refs, 1u);

    // A sink that unadvises itself from its call is not kept waiting for itself.
    UnadvisingSink itself;
    itself.self = point.Get();
    ASSERT_EQ(point->Advise(&itself, &itself.cookie), S_OK);
    service_->Broadcast(ServiceEvent::MakeTaskBegin(begin));
    std::unique_lock hold(itself.lock);
    ASSERT_TRUE(itself.changed.wait_for(hold, std::chrono::seconds(30),
                                        [&] { return itself.calls == 1; }));
    EXPECT_EQ(itself.selfResult, S_OK);
    hold.unlock();
    // Its delivery gives the reference back as it ends.
    EXPECT_TRUE(Eventually([&] { return itself.refs == 1u; }));
}

TEST_F(ConnectorTest, AutomationSide) {
    CConnector& c = Connector();
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(c.QueryInterface(IDispatch::kIid, dispatch.PutVoid()), S_OK);
    EXPECT_EQ(static_cast<void*>(dispatch.Get()), static_cast<void*>(static_cast<IConnector*>(&c)));
    EXPECT_EQ(c.InterfaceSupportsErrorInfo(IConnector::kIid), S_OK);
    EXPECT_EQ(c.InterfaceSupportsErrorInfo(IDispatch::kIid), S_FALSE);

    platform::com::UniqueBstr name = platform::com::MakeBstr(u"scancustompath");
    OLECHAR* names[] = {name.get()};
    DISPID id = 0;
    EXPECT_EQ(dispatch->GetIDsOfNames(GUID_NULL, names, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 9);
    platform::com::UniqueBstr unknown = platform::com::MakeBstr(u"Format");
    names[0] = unknown.get();
    EXPECT_EQ(dispatch->GetIDsOfNames(GUID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);

    VARIANT result;
    VariantInit(&result);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    ASSERT_EQ(dispatch->Invoke(4, GUID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, RealTimeProtectionStateEnabled);
    // GetDatabaseInfo(1) late-bound: an object whose Version reads through Invoke as well.
    VARIANT argument;
    VariantInit(&argument);
    argument.vt = VT_I4;
    argument.lVal = 1;
    DISPPARAMS one{&argument, nullptr, 1, 0};
    ASSERT_EQ(dispatch->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, &one, &result, nullptr, nullptr),
              S_OK);
    ASSERT_EQ(result.vt, VT_DISPATCH);
    VARIANT version;
    VariantInit(&version);
    ASSERT_EQ(result.pdispVal->Invoke(0x60020001, GUID_NULL, 0, DISPATCH_PROPERTYGET, &none,
                                      &version, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(version.lVal, 42);
    VariantClear(&result);
    EXPECT_EQ(dispatch->Invoke(77, GUID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);

    // The container enumerates its one point; the point its advised sinks.
    ComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(c.EnumConnectionPoints(points.Put()), S_OK);
    IConnectionPoint* found[2] = {nullptr, nullptr};
    ULONG fetched = 0;
    EXPECT_EQ(points->Next(2, found, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    IID events{};
    ASSERT_EQ(found[0]->GetConnectionInterface(&events), S_OK);
    EXPECT_EQ(events, _IConnectorEvents::kIid);
    RecordingSink first, second;
    const ULONG cookies[] = {Advise(&c, &first), Advise(&c, &second)};
    ComPtr<IEnumConnections> connections;
    ASSERT_EQ(found[0]->EnumConnections(connections.Put()), S_OK);
    found[0]->Release();
    CONNECTDATA data[3] = {};
    EXPECT_EQ(connections->Next(3, data, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(data[0].dwCookie, cookies[0]);
    EXPECT_EQ(data[1].dwCookie, cookies[1]);
    EXPECT_EQ(data[0].pUnk, static_cast<IUnknown*>(&first));
    for (ULONG i = 0; i < fetched; ++i) data[i].pUnk->Release();
    ComPtr<IEnumConnections> copy;
    ASSERT_EQ(connections->Reset(), S_OK);
    ASSERT_EQ(connections->Skip(1), S_OK);
    ASSERT_EQ(connections->Clone(copy.Put()), S_OK);
    ASSERT_EQ(copy->Next(1, data, nullptr), S_OK);
    EXPECT_EQ(data[0].dwCookie, cookies[1]);
    data[0].pUnk->Release();
    connections.Reset();
    copy.Reset();
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(c.FindConnectionPoint(_IConnectorEvents::kIid, point.Put()), S_OK);
    for (ULONG cookie : cookies) EXPECT_EQ(point->Unadvise(cookie), S_OK);
    EXPECT_EQ(first.refs, 1u);
}

}  // namespace
