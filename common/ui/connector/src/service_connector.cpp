#include "ui/connector/service_connector.h"

#include <cerrno>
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
    // Always (re)arms the loop: a pass that finds both pipes open does nothing, whereas a
    // start skipped because a pass was still winding down would leave the program without a
    // connection (a second broken pipe arriving during a reconnect attempt did that).
    running_.store(true);
    trigger_.Set();
}

void ServiceConnector::Reconnect() {
    // The broken client set its state before it reported, so the pair no longer counts as
    // connected and the loop's next pass opens both pipes again.
    pipes_.Requests().DropQueuedRequests();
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
        const bool wasConnected = pipes_.Connected();
        bool connected = wasConnected;
        while (!connected && running_.load()) {
            // Only a client that is not open is opened: re-opening a working one would make
            // the service drop that connection, and with it the other pipe of the pair.
            if (pipes_.Requests().GetState() != Kestrin::Pipe::Connected) pipes_.Requests().Connect();
            if (pipes_.Events().GetState() != Kestrin::Pipe::Connected) pipes_.Events().Connect();
            connected = pipes_.Connected();
            if (connected) break;
            NoteFailedAttempt();
            // Retry after the pause, unless the connector is being destroyed.
            if (Kestrin::Concurrency::WaitHandle::WaitAny(
                    {stop_}, std::chrono::milliseconds(kReconnectDelayMs)) == 0) {
                connecting_.store(false);
                return;
            }
        }
        if (connected) service_absent_.store(false);
        // Listeners hear of each new connection once.
        if (connected && !wasConnected) events_.Push(EventInfo{1, ServiceEvent(), true});
        connecting_.store(false);
    }
}

void ServiceConnector::NoteFailedAttempt() {
    // Nothing there to wait for: no socket of the name, or one nobody listens on. A server
    // whose queue is full (EAGAIN) is there, only slow to take the connection.
    const auto none_there = [](const Kestrin::NamedPipeClient& client) {
        const int error = client.ConnectError();
        return client.GetState() != Kestrin::Pipe::Connected &&
               (error == ENOENT || error == ECONNREFUSED);
    };
    const bool absent = none_there(pipes_.Requests()) || none_there(pipes_.Events());
    // Listeners hear of an absence once, not at every retry.
    if (absent && !service_absent_.exchange(true)) events_.Push(EventInfo{1, ServiceEvent(), false});
    if (!absent) service_absent_.store(false);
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
    // Held for the whole delivery, so that Unsubscribe on another thread returns only once
    // no delivery can still reach the subscriber it removed.
    std::lock_guard delivering(delivery_lock_);
    delivery_thread_.store(std::this_thread::get_id());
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
    {
        std::unique_lock hold(listeners_lock_);
        std::erase(listeners_, subscriber);
    }
    // A delivery that copied the subscriber before it was removed may still be running; wait
    // for it, unless this is that delivery unsubscribing from inside its own handler.
    if (delivery_thread_.load() != std::this_thread::get_id()) {
        std::lock_guard wait(delivery_lock_);
    }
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
