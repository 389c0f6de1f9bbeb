#include "ui/qt/service_bridge.h"

#include <QCoreApplication>

#include <algorithm>
#include <utility>

namespace Kestrin::UI {

namespace {

// Copies an event the connector lends for the length of one call into bytes that can
// cross to another thread: the same wire form the service sent.
class EventCopy final : public ISerializable {
  public:
    EventCopy(int32_t kind, IServiceEventArgument* argument) : kind_(kind), argument_(argument) {}
    void Serialize(BinaryWriter& writer) const override {
        writer.WriteInt32(kind_);
        if (argument_) argument_->Serialize(writer);
    }
    void Deserialize(BinaryReader&) override {}

  private:
    int32_t kind_;
    IServiceEventArgument* argument_;
};

}  // namespace

void PendingResponse::Then(Continuation continuation) {
    if (completed_) {
        continuation(response_);
        return;
    }
    continuations_.push_back(std::move(continuation));
}

void PendingResponse::Complete(ServiceResponse response) {
    if (completed_) return;
    completed_ = true;
    response_ = std::move(response);
    auto continuations = std::move(continuations_);
    continuations_.clear();
    for (auto& continuation : continuations) continuation(response_);
}

ServiceResponse ParseResponse(const SerializedObject& reply) {
    ServiceResponse response;
    if (reply.Empty()) return response;
    try {
        BinaryReader reader(reply);
        response.Deserialize(reader);
    } catch (const std::exception&) {
        return ServiceResponse();
    }
    return response;
}

ServiceEventBridge::ServiceEventBridge(ServiceConnector& connector, QObject* parent)
    : QObject(parent), connector_(connector) {
    connector_.AddConnectionListener(static_cast<IServiceEventListener*>(this));
}

ServiceEventBridge::~ServiceEventBridge() {
    // Returns once no delivery to this bridge runs; what was posted before dies with the
    // QObject part.
    connector_.Unsubscribe(static_cast<IServiceEventListener*>(this));
}

void ServiceEventBridge::Subscribe(int32_t kind, QObject* receiver) {
    auto& list = receivers_[kind];
    list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
    if (std::find(list.begin(), list.end(), receiver) == list.end()) list.emplace_back(receiver);
    if (subscribed_kinds_.insert(kind).second)
        connector_.Subscribe(kind, static_cast<IServiceEventListener*>(this));
}

void ServiceEventBridge::Unsubscribe(QObject* receiver) {
    for (auto& [kind, list] : receivers_) {
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const QPointer<QObject>& p) { return !p || p == receiver; }),
                   list.end());
    }
}

PendingResponsePtr ServiceEventBridge::SendRequest(const SerializedObject& request, QObject* guard) {
    auto pending = std::make_shared<PendingResponse>();
    // Made here, read only on this thread: the worker only carries it along.
    auto alive = std::make_shared<QPointer<QObject>>(guard);
    const bool guarded = guard != nullptr;
    auto task = connector_.SendRequest(request);
    task.Handle()->AddContinuation([pending, alive, guarded](SerializedObject* reply) {
        SerializedObject bytes = reply ? *reply : SerializedObject();
        // The application object outlives the connector, whose workers run this.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [pending, alive, guarded, bytes] {
                if (guarded && alive->isNull()) return;
                pending->Complete(ParseResponse(bytes));
            },
            Qt::QueuedConnection);
    });
    return pending;
}

void ServiceEventBridge::OnConnectionChanged(bool connected) {
    QMetaObject::invokeMethod(this, [this, connected] { emit connectionChanged(connected); },
                              Qt::QueuedConnection);
}

void ServiceEventBridge::OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) {
    SerializedObject bytes = SerializeMessage(EventCopy(kind, argument));
    QMetaObject::invokeMethod(this, [this, bytes] { Deliver(bytes); }, Qt::QueuedConnection);
}

void ServiceEventBridge::Deliver(const SerializedObject& bytes) {
    ServiceEvent event;
    try {
        BinaryReader reader(bytes);
        event.Deserialize(reader);
    } catch (const std::exception&) {
        return;
    }
    const int32_t kind = static_cast<int32_t>(event.Kind);
    auto found = receivers_.find(kind);
    if (found == receivers_.end()) return;
    const auto receivers = found->second;  // a receiver may subscribe or close meanwhile
    for (const QPointer<QObject>& receiver : receivers) {
        if (!receiver) continue;
        if (auto* target = dynamic_cast<ServiceEventReceiver*>(receiver.data()))
            target->OnServiceEvent(kind, event.Argument.get());
    }
}

}  // namespace Kestrin::UI
