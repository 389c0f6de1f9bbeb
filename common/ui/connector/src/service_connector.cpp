#include "ui/connector/service_connector.h"

#include <thread>

ServiceConnector::ServiceConnector(std::u16string pipe_name)
    : pipes_(std::move(pipe_name)), events_([this](EventInfo& info) { DispatchEvent(info); }) {
    handler_id_ =
        pipes_.AddHandler([this](const SerializedObject& message) { OnEventMessage(message); });
    events_.Start();
    reconnect_thread_ = Kestrin::Concurrency::Thread([this] { RunReconnect(); });
}

ServiceConnector::~ServiceConnector() {
    running_.store(false);
    stop_.Set();
    reconnect_thread_.Join();
    pipes_.RemoveHandler(handler_id_);
    pipes_.Requests().Disconnect();
    pipes_.Events().Disconnect();
    events_.Stop();
}

void ServiceConnector::Start() {
    if (running_.load() || connecting_.load()) return;
    if (running_.exchange(true)) return;
    trigger_.Set();
}

void ServiceConnector::Reconnect() {
    running_.store(false);
    pipes_.Requests().DropQueuedRequests();
    // The broken client reports before it leaves its loop; the state is Broken by then.
    while (pipes_.Connected()) std::this_thread::yield();
    Start();
}

void ServiceConnector::RunReconnect() {
    const std::vector<Kestrin::Concurrency::WaitHandle> waits{trigger_, stop_};
    for (;;) {
        const int woken = Kestrin::Concurrency::WaitHandle::WaitAny(waits);
        if (woken == 1) return;
        if (woken != 0) continue;
        trigger_.Reset();
        connecting_.store(true);
        bool connected = pipes_.Connected();
        while (!connected && running_.load()) {
            pipes_.Requests().Connect();
            pipes_.Events().Connect();
            connected = pipes_.Connected();
            if (connected) break;
            // Retry after the pause, unless the connector is being destroyed.
            if (Kestrin::Concurrency::WaitHandle::WaitAny(
                    {stop_}, std::chrono::milliseconds(kReconnectDelayMs)) == 0) {
                connecting_.store(false);
                return;
            }
        }
        if (connected) events_.Push(EventInfo{1, ServiceEvent(), true});
        connecting_.store(false);
    }
}

Kestrin::Concurrency::Task<SerializedObject> ServiceConnector::SendRequest(
    const SerializedObject& request) {
    auto handle = Kestrin::Concurrency::Task<SerializedObject>::TaskHandle::Create();
    pipes_.Requests().QueueRequest(request,
                                   [handle](bool, const SerializedObject& reply) {
                                       handle->SetResult(reply);
                                   });
    return Kestrin::Concurrency::Task<SerializedObject>(handle);
}

void ServiceConnector::OnEventMessage(const SerializedObject& message) {
    EventInfo info;
    info.Type = 2;
    try {
        BinaryReader reader(message);
        info.Event.Deserialize(reader);
    } catch (const std::exception&) {
        return;  // a malformed event reaches nobody
    }
    events_.Push(info);
}

void ServiceConnector::DispatchEvent(EventInfo& info) {
    if (info.Type == 1) {
        std::vector<Subscriber> listeners;
        {
            std::shared_lock hold(listeners_lock_);
            listeners = listeners_;
        }
        for (const Subscriber& s : listeners) {
            if (s.IsWindow) {
                if (s.Window->IsWindow()) {
                    s.Window->SendServiceMessage(WM_SERVICE_CONNECTION, info.Connected ? 1 : 0, 0);
                }
            } else {
                try {
                    s.Listener->OnConnectionChanged(info.Connected);
                } catch (...) {
                }
            }
        }
        return;
    }
    const int32_t kind = static_cast<int32_t>(info.Event.Kind);
    std::vector<Subscriber> targets;
    {
        std::shared_lock hold(subscriptions_lock_);
        auto [first, last] = subscriptions_.equal_range(kind);
        for (auto it = first; it != last; ++it) targets.push_back(it->second);
    }
    // The multimap keeps equal keys in insertion order only as far as the standard
    // promises; entries of one kind are kept in the order they were subscribed.
    IServiceEventArgument* argument = info.Event.Argument.get();
    for (const Subscriber& s : targets) {
        try {
            if (s.IsWindow) {
                if (s.Window->IsWindow()) {
                    s.Window->SendServiceMessage(WM_SERVICE_EVENT, static_cast<uintptr_t>(kind),
                                                 reinterpret_cast<intptr_t>(argument));
                }
            } else {
                s.Listener->OnServiceEvent(kind, argument);
            }
        } catch (...) {
            // One subscriber's failure does not keep the event from the others.
        }
    }
}

void ServiceConnector::AddSubscription(int32_t kind, const Subscriber& subscriber) {
    std::unique_lock hold(subscriptions_lock_);
    subscriptions_.emplace(kind, subscriber);
}

void ServiceConnector::AddListener(const Subscriber& subscriber) {
    std::unique_lock hold(listeners_lock_);
    listeners_.push_back(subscriber);
}

void ServiceConnector::Remove(const Subscriber& subscriber) {
    {
        std::unique_lock hold(subscriptions_lock_);
        std::erase_if(subscriptions_, [&](const auto& entry) { return entry.second == subscriber; });
    }
    std::unique_lock hold(listeners_lock_);
    std::erase(listeners_, subscriber);
}

void ServiceConnector::Subscribe(int32_t kind, IServiceEventWindow* window) {
    AddSubscription(kind, {true, window, nullptr});
}
void ServiceConnector::Subscribe(int32_t kind, IServiceEventListener* listener) {
    AddSubscription(kind, {false, nullptr, listener});
}
void ServiceConnector::AddConnectionListener(IServiceEventWindow* window) {
    AddListener({true, window, nullptr});
}
void ServiceConnector::AddConnectionListener(IServiceEventListener* listener) {
    AddListener({false, nullptr, listener});
}
void ServiceConnector::Unsubscribe(IServiceEventWindow* window) { Remove({true, window, nullptr}); }
void ServiceConnector::Unsubscribe(IServiceEventListener* listener) {
    Remove({false, nullptr, listener});
}
