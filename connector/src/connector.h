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
#include "pending_requests.h"

namespace Velnor::Connector {

class CConnector final : public DispatchObject<CConnector, IConnector>,
                         public IConnectionPointContainer,
                         public ISupportErrorInfo,
                         public ConnectorPipeClient::Listener {
  public:
    explicit CConnector(ConnectorPipeClient& client = ConnectorPipeClient::Instance());
    ~CConnector() override;

    // IUnknown, for all three interfaces: IUnknown and IDispatch give the IConnector pointer.
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return DispatchObject::AddRef(); }
    ULONG Release() override { return DispatchObject::Release(); }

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
    HRESULT Transfer(int64_t key, const SerializedObject& request,
                     std::vector<ScanLogDetail>& details);
    // Reads the protection switch from the service; false when no answer came.
    bool ReadProtection(bool& on);

    ConnectorPipeClient& client_;
    PendingRequestTable pending_;
    EventsPoint events_{*this};
};

}  // namespace Velnor::Connector
