#include "connector_pipe_client.h"

#include <algorithm>

namespace Velnor::Connector {

ConnectorPipeClient& ConnectorPipeClient::Instance() {
    // Never destroyed: objects of the library may be released after static destruction
    // began, and the workers must not find the client gone.
    static ConnectorPipeClient* client = new ConnectorPipeClient(Kestrin::kServicePipeName);
    return *client;
}

ConnectorPipeClient::ConnectorPipeClient(std::u16string pipe_name,
                                         std::chrono::milliseconds timeout)
    : timeout_(timeout), pipes_(std::move(pipe_name)) {
    handler_ = pipes_.Events().AddHandler(
        [this](const SerializedObject& message) { OnEventMessage(message); });
    OnConnected();
}

ConnectorPipeClient::~ConnectorPipeClient() {
    pipes_.Events().RemoveHandler(handler_);
    pipes_.Requests().Disconnect();
    pipes_.Events().Disconnect();
}

void ConnectorPipeClient::OnConnected() {
    {
        std::lock_guard hold(connect_lock_);
        pipes_.Requests().Connect();
        pipes_.Events().Connect();
    }
    // An event that switches protection while this request is under way is newer than its
    // reply: the reply then leaves the flag alone.
    const uint64_t changes = realTimeChanges_.load();
    auto task = SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::GetSystemInfo));
    task->AddContinuation([this, changes](Reply* reply) { OnSystemInfo(*reply, changes); });
}

void ConnectorPipeClient::SetRealTimeFlag(bool on) {
    std::lock_guard hold(realTimeLock_);
    realTime_.store(on);
    realTimeChanges_.fetch_add(1);
}

bool ConnectorPipeClient::EnsureConnected() {
    std::lock_guard hold(connect_lock_);
    if (pipes_.Requests().GetState() == Kestrin::Pipe::Connected) return true;
    // The service went away (or was not there when the client was made): one attempt,
    // both pipes, so that a long-lived caller recovers once the service is back.
    if (!pipes_.Requests().Connect()) return false;
    if (pipes_.Events().GetState() != Kestrin::Pipe::Connected) pipes_.Events().Connect();
    return true;
}

std::shared_ptr<ConnectorPipeClient::ReplyTask::TaskHandle> ConnectorPipeClient::SendRequest(
    const SerializedObject& request) {
    auto task = ReplyTask::TaskHandle::Create();
    if (!EnsureConnected()) {
        Reply unreachable;
        unreachable.Unreachable = true;
        task->SetResult(std::move(unreachable));
        return task;
    }
    pipes_.Requests().QueueRequest(request, [task](bool received, const SerializedObject& reply) {
        task->SetResult(Reply{received, reply, false});
    });
    return task;
}

PendingRequestTable::Details ConnectorPipeClient::Transfer(const SerializedObject& request,
                                                          std::optional<int64_t> task) {
    // The request's own (empty) reply is not waited for; only a request that never reached
    // the service ends the wait early.
    std::shared_ptr<ReplyTask::TaskHandle> sent;
    PendingRequestTable::Waiter waiter = transfers_.Start(task, [&] {
        sent = SendRequest(request);
        return !(sent->IsCompleted() && !sent->Result().Received);
    });
    if (sent && !waiter->IsCompleted()) {
        std::weak_ptr<PendingRequestTable::DetailsTask::TaskHandle> weak = waiter;
        sent->AddContinuation([this, weak](Reply* reply) {
            if (reply->Received) return;
            if (auto waiting = weak.lock()) transfers_.Unsent(waiting);
        });
    }
    if (!Wait<PendingRequestTable::Details>(waiter)) {
        transfers_.Abandon(waiter);
        return std::nullopt;
    }
    return waiter->Result();
}

ConnectorPipeClient::Reply ConnectorPipeClient::Exchange(const SerializedObject& request) {
    auto task = SendRequest(request);
    if (!Wait<Reply>(task)) return Reply{};
    return task->Result();
}

void ConnectorPipeClient::OnSystemInfo(const Reply& reply, uint64_t changesBefore) {
    if (!reply.Received || reply.Message.Empty()) return;
    try {
        ServiceResponse response;
        BinaryReader reader(reply.Message);
        response.Deserialize(reader);
        auto info = response.ArgumentAs<ServiceSystemInfoResponse>();
        if (!info) return;
        buildNumber_.store(info->ProgramVersion);
        databaseVersion_.store(info->DatabaseVersion);
        databaseCreationTime_.store(info->ReservedDate1);
        {
            std::lock_guard hold(realTimeLock_);
            if (realTimeChanges_.load() == changesBefore) realTime_.store(info->ComputerProtection);
        }
        notificationsDisabled_.store(info->NotificationsDisabled);
    } catch (const std::exception&) {
        // A malformed reply changes nothing.
    }
}

void ConnectorPipeClient::AddListener(Listener* listener) {
    std::lock_guard hold(listeners_lock_);
    listeners_.push_back(listener);
}

void ConnectorPipeClient::RemoveListener(Listener* listener) {
    std::lock_guard hold(listeners_lock_);
    auto found = std::find(listeners_.rbegin(), listeners_.rend(), listener);
    if (found != listeners_.rend()) listeners_.erase(std::next(found).base());
}

size_t ConnectorPipeClient::ListenerCount() {
    std::lock_guard hold(listeners_lock_);
    return listeners_.size();
}

void ConnectorPipeClient::OnEventMessage(const SerializedObject& message) {
    try {
        ServiceEvent event;
        BinaryReader reader(message);
        event.Deserialize(reader);
        if (event.Kind == ServiceEventKind::ScanLogDetailsPage) {
            if (auto page = event.ArgumentAs<ServiceScanLogDetailsEventArgument>()) {
                transfers_.AddPage(*page);
            }
            return;
        }
        if (event.Kind == ServiceEventKind::ConnectionBroken) transfers_.FailAll();
    } catch (const std::exception&) {
        // A malformed event is the listeners' to ignore.
    }
    // Each listener is held for its call, so a release on another thread meanwhile cannot
    // free it under the call; one already on its way out is skipped.
    std::vector<Listener*> held;
    {
        std::lock_guard hold(listeners_lock_);
        for (Listener* listener : listeners_) {
            if (listener->TryAcquire()) held.push_back(listener);
        }
    }
    for (Listener* listener : held) {
        try {
            listener->OnServiceMessage(message);
        } catch (...) {
        }
        listener->ReleaseAcquired();
    }
}

}  // namespace Velnor::Connector
