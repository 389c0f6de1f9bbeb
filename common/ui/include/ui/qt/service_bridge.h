// The Qt side of the service connection: moves every service event, connection change and
// request reply from the connector's threads onto the user-interface thread.
//
// The bridge subscribes to the connector as a listener, never as a window: a delivery copies
// the event and posts it, so the connector's event-queue thread never waits for the
// user-interface thread. A modal dialog, a long paint or a window that waits on something
// therefore never stalls the event stream, and the event client keeps reading its socket.
//
// Threads: create, use and destroy the bridge on the user-interface thread only.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "ipc/envelopes.h"
#include "ui/connector/service_connector.h"

namespace Kestrin::UI {

// The reply to one request as the user-interface thread sees it. Continuations run on the
// user-interface thread, in the order attached; one attached after completion runs at once.
// A request that was dropped (pipe broken, reconnect, disconnect) or answered with nothing
// completes with an empty response: Kind 0 and no argument.
class PendingResponse {
  public:
    using Continuation = std::function<void(const ServiceResponse& response)>;

    void Then(Continuation continuation);
    bool IsCompleted() const noexcept { return completed_; }
    const ServiceResponse& Response() const noexcept { return response_; }
    // True for a completed request that brought no response.
    bool IsEmpty() const noexcept { return completed_ && response_.Kind == ServiceResponseKind{0}; }

    // Called by the bridge on the user-interface thread.
    void Complete(ServiceResponse response);

  private:
    bool completed_ = false;
    ServiceResponse response_;
    std::vector<Continuation> continuations_;
};

using PendingResponsePtr = std::shared_ptr<PendingResponse>;

// The reply bytes as a response; an empty or malformed reply gives the empty response.
ServiceResponse ParseResponse(const SerializedObject& reply);

class ServiceEventBridge : public QObject, private IServiceEventListener {
    Q_OBJECT

  public:
    explicit ServiceEventBridge(ServiceConnector& connector, QObject* parent = nullptr);
    ~ServiceEventBridge() override;

    ServiceConnector& Connector() noexcept { return connector_; }

    // The receiver (a QObject that is a ServiceEventReceiver) gets the events of the kind
    // from now on; once per receiver and kind however often it is called. Its
    // OnServiceEvent runs on the user-interface thread; a receiver destroyed meanwhile is
    // skipped.
    void Subscribe(int32_t kind, QObject* receiver);
    void Unsubscribe(QObject* receiver);

    // Sends the request. The reply completes the returned response on the user-interface
    // thread; when guard is given and has been destroyed by then, nothing runs.
    PendingResponsePtr SendRequest(const SerializedObject& request, QObject* guard = nullptr);

  signals:
    // Every change of the connection, on the user-interface thread.
    void connectionChanged(bool connected);

  private:
    void OnConnectionChanged(bool connected) override;
    void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) override;
    void Deliver(const SerializedObject& bytes);

    ServiceConnector& connector_;
    std::map<int32_t, std::vector<QPointer<QObject>>> receivers_;
    std::set<int32_t> subscribed_kinds_;
};

// What a receiver of the bridge implements (GuiDialog does).
class ServiceEventReceiver {
  public:
    virtual void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) = 0;

  protected:
    ~ServiceEventReceiver() = default;
};

}  // namespace Kestrin::UI
