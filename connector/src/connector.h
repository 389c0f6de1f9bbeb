// CConnector: the object behind the class Connector. Each IConnector method turns into one
// or two requests to the service and waits, bounded, for what it needs; pushed scan events
// become _IConnectorEvents calls on every advised sink, on the event worker's thread.
//
// The object registers with the connector pipe client for its whole life, so it receives
// events also while no sink is advised (nothing is kept for later sinks).
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "connector_pipe_client.h"
#include "dispatch_object.h"

namespace Velnor::Connector {

class CConnector final : public DispatchObject<CConnector, IConnector>,
                         public IConnectionPointContainer,
                         public ISupportErrorInfo,
                         public ConnectorPipeClient::Listener {
  public:
    // outer: the controlling unknown when the object is made as a part of another (COM
    // aggregation); its own identity then is NonDelegatingUnknown(), which the outer keeps.
    explicit CConnector(ConnectorPipeClient& client = ConnectorPipeClient::Instance(),
                        IUnknown* outer = nullptr);
    ~CConnector() override;

    // IUnknown, for all three interfaces: IUnknown and IDispatch give the IConnector pointer.
    // Aggregated, all three go to the outer object, which answers for the whole.
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override {
        return outer_ != nullptr ? outer_->AddRef() : DispatchObject::AddRef();
    }
    ULONG Release() override {
        return outer_ != nullptr ? outer_->Release() : DispatchObject::Release();
    }
    // The object's own IUnknown, which counts its references whether or not it is a part.
    IUnknown* NonDelegatingUnknown() noexcept { return &inner_; }

    HRESULT GetDatabaseInfo(DatabaseType type, IDatabaseInfo** databaseInfo) override;
    HRESULT GetDigitalSignature(BSTR Path, IDigitalSignature** ret) override;
    HRESULT GetLastScanInfo(ScanTypeConnector scanType, IScanInfo** scanInfo) override;
    HRESULT GetRealTimeProtectionState(RealTimeProtectionState* ret) override;
    HRESULT SetRealTimeProtectionState(RealTimeProtectionState state,
                                       LONG suspendDuration) override;
    HRESULT Scan(ScanTypeConnector scanType, IScanRequestArgument* scanArgument,
                 int64_t* TaskId) override;
    HRESULT UpdateDatabase() override;
    HRESULT GetAllScanInfo(IScanInfo** scanInfo) override;
    HRESULT ScanCustomPath(BSTR Path, int64_t* TaskId) override;

    HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override;
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;

    // S_OK for IConnector, S_FALSE for every other interface.
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

    static std::span<const DispatchMember> Members();

    // Turns one pushed message into an event for the sinks, the cached protection flag or a
    // page of a log transfer. Public for the tests that feed it messages.
    void OnServiceMessage(const SerializedObject& message) override;

    // The pause after a protection switch before the state is read back.
    static constexpr std::chrono::milliseconds kSwitchPause{1000};

  private:
    // OnUpdateEnd to the sinks, with how the run ended.
    void FireUpdateEnd(UpdateEndResult result);

    class Inner final : public IUnknown {
      public:
        explicit Inner(CConnector& owner) : owner_(owner) {}
        HRESULT QueryInterface(REFIID iid, void** object) override;
        ULONG AddRef() override { return owner_.DispatchObject::AddRef(); }
        ULONG Release() override { return owner_.DispatchObject::Release(); }

      private:
        CConnector& owner_;
    };

    class EventsPoint final : public IConnectionPoint {
      public:
        explicit EventsPoint(CConnector& owner) : owner_(owner) {}
        HRESULT QueryInterface(REFIID iid, void** object) override;
        ULONG AddRef() override { return owner_.AddRef(); }
        ULONG Release() override { return owner_.Release(); }
        HRESULT GetConnectionInterface(IID* iid) override;
        HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
        HRESULT Advise(IUnknown* sink, ULONG* cookie) override;
        HRESULT Unadvise(ULONG cookie) override;
        HRESULT EnumConnections(IEnumConnections** connections) override;

        // Calls every sink with the argument (null allowed; none for kOnConnectionBroken).
        void Fire(DISPID id, IDispatch* argument);
        void Clear();

      private:
        CConnector& owner_;
        std::mutex lock_;
        std::vector<std::pair<ULONG, platform::com::ComPtr<IDispatch>>> sinks_;
        ULONG next_cookie_ = 1;
        // Threads delivering events now, each holding references to the sinks it calls;
        // Unadvise waits until they are done, unless a sink calls it from its delivery.
        std::vector<std::thread::id> delivering_;
        std::condition_variable delivered_;
    };

    bool TryAcquire() noexcept override { return TryAddRef(); }
    void ReleaseAcquired() noexcept override { Release(); }

    // The details of one log transfer; E_FAIL when the service did not finish it in time.
    HRESULT Transfer(const SerializedObject& request, std::optional<int64_t> task,
                     std::vector<ScanLogDetail>& details);
    // Reads the protection switch from the service; false when no answer came.
    HRESULT ReadProtection(bool& on);

    ConnectorPipeClient& client_;
    IUnknown* const outer_;  // not counted: the outer object holds this one
    Inner inner_{*this};
    EventsPoint events_{*this};
};

}  // namespace Velnor::Connector
