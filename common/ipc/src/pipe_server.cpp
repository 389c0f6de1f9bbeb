#include "ipc/pipe_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "kestrin/guid.h"

namespace Kestrin {

namespace {

bool IsSet(const Concurrency::WaitHandle& event) {
    return Concurrency::WaitHandle::WaitAny({event}, std::chrono::milliseconds(0)) == 0;
}

}  // namespace

// ---- ConnectionAdmission --------------------------------------------------------------------

void ConnectionAdmission::SetLimits(const ConnectionLimits& limits) {
    std::lock_guard hold(lock_);
    limits_ = limits;
}

ConnectionAdmission::Outcome ConnectionAdmission::TryAdmit(uid_t uid, bool administrator) {
    std::lock_guard hold(lock_);
    if (uid == 0) {
        // Root is never one of the users the caps guard against; its reserve keeps it
        // served while others hold every other place.
        if (total_ >= limits_.total + limits_.adminReserve + limits_.rootReserve) {
            return Outcome::Full;
        }
    } else {
        auto it = perUser_.find(uid);
        if (it != perUser_.end() && it->second >= limits_.perUser) return Outcome::UserFull;
        // The administrators' reserve keeps them answered while ordinary users hold every
        // ordinary place; root's lies beyond it.
        if (total_ >= limits_.total + (administrator ? limits_.adminReserve : 0)) {
            return Outcome::Full;
        }
    }
    ++total_;
    ++perUser_[uid];
    return Outcome::Admitted;
}

void ConnectionAdmission::Release(uid_t uid) {
    std::lock_guard hold(lock_);
    auto it = perUser_.find(uid);
    if (it == perUser_.end()) return;
    --total_;
    if (--it->second == 0) perUser_.erase(it);
}

size_t ConnectionAdmission::Admitted() {
    std::lock_guard hold(lock_);
    return total_;
}

size_t ConnectionAdmission::AdmittedFor(uid_t uid) {
    std::lock_guard hold(lock_);
    auto it = perUser_.find(uid);
    return it == perUser_.end() ? 0 : it->second;
}

// ---- NamedPipeServer ------------------------------------------------------------------------

NamedPipeServer::NamedPipeServer(std::u16string name, int32_t mode)
    : Pipe(std::move(name), ServerEnd, mode), queue_event_(), thread_stop_() {}

NamedPipeServer::~NamedPipeServer() {
    Stop();
    Join();
}

bool NamedPipeServer::Start() {
    Join();
    if (!Create()) return false;
    thread_stop_.Reset();
    overflowed_.store(false);
    {
        Concurrency::CriticalSectionLock lock(queue_lock_);
        ended_ = false;
        std::lock_guard counts(written_lock_);
        queued_total_ = written_total_ = 0;
        written_over_ = false;
    }
    running_.store(true);
    try {
        thread_ = Concurrency::Thread([this] { Run(); });
    } catch (const std::system_error&) {
        running_.store(false);
        Close();
        return false;
    }
    return true;
}

bool NamedPipeServer::WaitWritten(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock hold(written_lock_);
    const uint64_t target = queued_total_;
    written_changed_.wait_until(hold, deadline, [&] { return written_total_ >= target || written_over_; });
    return written_total_ >= target;
}

void NamedPipeServer::CountWritten(uint64_t messages) {
    {
        std::lock_guard hold(written_lock_);
        written_total_ += messages;
    }
    written_changed_.notify_all();
}

void NamedPipeServer::Stop() {
    thread_stop_.Set();
    Close();
}

bool NamedPipeServer::StopIfListening() {
    if (!CloseIfListening()) return false;
    thread_stop_.Set();
    return true;
}

void NamedPipeServer::Join() { thread_.Join(); }

SendTask NamedPipeServer::Send(SerializedObject message) {
    auto task = SendTask::TaskHandle::Create();
    if (!Enqueue({task, std::move(message)})) task->SetResult({});
    return SendTask(task);
}

bool NamedPipeServer::Post(SerializedObject message) {
    return Enqueue({nullptr, std::move(message)});
}

bool NamedPipeServer::Enqueue(Item item) {
    {
        Concurrency::CriticalSectionLock lock(queue_lock_);
        if (ended_) return false;  // its task completes at once instead of waiting forever
        if (queue_.size() >= queue_limit_.load()) {
            // The client does not read: cut it off rather than grow the service's memory.
            overflowed_.store(true);
            Interrupt();
            return false;
        }
        queue_.push_back(std::move(item));
        std::lock_guard counts(written_lock_);
        ++queued_total_;
    }
    queue_event_.Set();
    return true;
}

size_t NamedPipeServer::QueuedCount() {
    Concurrency::CriticalSectionLock lock(queue_lock_);
    return queue_.size();
}

bool NamedPipeServer::TakeFront(Item& item) {
    Concurrency::CriticalSectionLock lock(queue_lock_);
    if (queue_.empty()) return false;
    item = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

bool NamedPipeServer::Admit(const PeerCredentials& peer) {
    using Outcome = ConnectionAdmission::Outcome;
    admittedUid_ = peer.Uid;
    // The rights are made only for a client that is admitted, or that only an
    // administrator's place could take: a flood over a user's own cap costs no look-up.
    std::optional<PeerRights> rights;
    Outcome outcome = admission_ == nullptr ? Outcome::Admitted : admission_->TryAdmit(peer.Uid);
    if (outcome == Outcome::Full && peer.Uid != 0) {
        rights = MakeRights(peer.Uid, peer.Gid);
        if (rights->admin) outcome = admission_->TryAdmit(peer.Uid, true);
    }
    admitted_ = outcome == Outcome::Admitted;
    if (!admitted_) return false;
    if (!rights) rights = MakeRights(peer.Uid, peer.Gid);
    // Made before the connection shows as connected, so that nothing reads it without them.
    std::lock_guard hold(rights_lock_);
    rights_ = std::make_shared<const PeerRights>(std::move(*rights));
    return true;
}

PeerRights NamedPipeServer::MakeRights(uid_t uid, gid_t gid) const {
    if (rights_maker_ == nullptr || !*rights_maker_) return BareRights(uid, gid);
    try {
        return (*rights_maker_)(uid, gid);
    } catch (...) {
        return BareRights(uid, gid);
    }
}

std::shared_ptr<const PeerRights> NamedPipeServer::Rights() const {
    std::lock_guard hold(rights_lock_);
    return rights_;
}

void NamedPipeServer::RenewRights() {
    // From the ids the rights were made of, not from Peer(): a client accepted meanwhile
    // has rights of its own already, never an earlier client's.
    std::lock_guard hold(rights_lock_);
    if (rights_) {
        rights_ = std::make_shared<const PeerRights>(MakeRights(rights_->user.uid, rights_->user.gid));
    }
}

void NamedPipeServer::Run() {
    admitted_ = false;
    if (!IsSet(thread_stop_) && WaitForConnection()) {
        connected_.Raise(this);
        if (GetMode() == ReadOnly || GetMode() == RequestServer) {
            ServeRequests();
        } else if (GetMode() == SendQueue || GetMode() == RequestClient) {
            DrainQueue();
        }
        if (overflowed_.load() || GetState() == Connected) SetState(Broken);
        // The client learns at once that this end is over (an idle time-out, a cut-off),
        // though the socket is closed only when its connection is retired.
        Hangup();
        // Every task queued for this client completes, written or not; what is sent from
        // here on is refused, so none is left queued behind the connection's end.
        std::deque<Item> left;
        {
            Concurrency::CriticalSectionLock lock(queue_lock_);
            ended_ = true;
            left.swap(queue_);
        }
        for (Item& item : left) {
            if (item.task) item.task->SetResult({});
        }
        {
            std::lock_guard counts(written_lock_);
            written_over_ = true;
        }
        written_changed_.notify_all();
        if (admitted_ && admission_ != nullptr) admission_->Release(admittedUid_);
        admitted_ = false;
        ReleaseMessageBytes();
        // Not running from here on: whoever the disconnected handlers wake sees it so.
        running_.store(false);
        disconnected_.Raise(this);
    }
    running_.store(false);
}

void NamedPipeServer::ServeRequests() {
    while (GetState() == Connected && !IsSet(thread_stop_)) {
        SerializedObject message;
        const ReadResult result = Read(message);
        SerializedObject reply;
        if (result == ReadResult::Refused) {
            // Too large to be a request: answered as a malformed one, the connection goes on.
        } else if (message.Empty()) {
            continue;  // a zero-byte request asks nothing and gets nothing
        } else {
            try {
                // Taken for each request: the client's key comes with its first record.
                requests_.Raise(this, Peer(), message, reply);
            } catch (...) {
                // A request that fails is no request: its client gets the empty reply.
                reply = SerializedObject();
            }
        }
        message = SerializedObject();
        ReleaseMessageBytes();  // the request is handled: its bytes are no longer held
        if (GetMode() == RequestServer) WriteMessage(reply);
        // Written means in the client's socket: only now may what follows the reply go.
        std::vector<std::function<void()>> after;
        after.swap(afterReply_);
        for (const std::function<void()>& work : after) {
            try {
                work();
            } catch (...) {
                // The reply went; what failed after it changes nothing for this client.
            }
        }
    }
}

void NamedPipeServer::AfterReply(std::function<void()> work) {
    if (work) afterReply_.push_back(std::move(work));
}

void NamedPipeServer::DrainQueue() {
    bool identified = false;
    while (GetState() == Connected) {
        pollfd fds[4] = {{-1, 0, 0},
                         {StopFd(), POLLIN, 0},
                         {thread_stop_.Descriptor(), POLLIN, 0},
                         {queue_event_.Descriptor(), POLLIN, 0}};
        {
            BusyFlagGuard busy(*this, kReading);
            if (!busy.Usable()) break;
            // Watch the socket too, so a client that leaves is noticed without a write.
            fds[0] = {Fd(), static_cast<short>(GetMode() == SendQueue ? POLLIN : 0), 0};
            if (::poll(fds, 4, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents != 0 || fds[2].revents != 0) break;
            if (fds[0].revents != 0) {
                // The client sends nothing here but its key; anything else is dropped.
                uint8_t record[64];
                const ssize_t n = ::recv(Fd(), record, sizeof record, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    SetState(Broken);
                    break;
                }
                if (n > 0 && TakeKeyRecord(record, static_cast<size_t>(n))) identified = true;
            }
        }
        if (identified) {
            identified = false;
            identified_.Raise(this);
        }
        if (fds[3].revents == 0) continue;
        // Reset before draining: an item queued meanwhile is taken now or wakes us again.
        queue_event_.Reset();
        if (GetMode() == RequestClient) {
            Item item;
            while (TakeFront(item)) {
                SerializedObject result;
                if (WriteMessage(item.message)) result = ReadMessage();
                if (item.task) item.task->SetResult(result);
                CountWritten(1);
            }
            continue;
        }
        // Events: everything queued goes out in as few writes as it can.
        std::deque<Item> items;
        {
            Concurrency::CriticalSectionLock lock(queue_lock_);
            items.swap(queue_);
        }
        std::vector<SerializedObject> messages;
        messages.reserve(items.size());
        for (const Item& item : items) messages.push_back(item.message);
        WriteMessages(messages.data(), messages.size());
        for (const Item& item : items) {
            if (item.task) item.task->SetResult({});
        }
        CountWritten(items.size());
    }
}

// ---- KestrinPipeServer ----------------------------------------------------------------------

KestrinPipeServer::Connection::Connection(KestrinPipeServer* owner, const std::u16string& pipe_name)
    : owner(owner),
      id(Guid::NewGuidString()),
      request(pipe_name, NamedPipeServer::RequestServer),
      events(pipe_name + u"-events", NamedPipeServer::SendQueue) {
    request.DisconnectedEvent().Add(this, &KestrinPipeServer::OnDisconnected);
    request.RequestHandlers().Add(this, &KestrinPipeServer::OnRequest);
    request.ConnectedEvent().Add(this, &KestrinPipeServer::OnConnected);
    events.ConnectedEvent().Add(this, &KestrinPipeServer::OnConnected);
    events.IdentifiedEvent().Add(this, &KestrinPipeServer::OnIdentified);
    events.DisconnectedEvent().Add(this, &KestrinPipeServer::OnDisconnected);
}

KestrinPipeServer::KestrinPipeServer(std::u16string pipe_name) : pipe_name_(std::move(pipe_name)) {
    admission_.SetLimits(limits_);
    AddConnection();
    removal_thread_ = Concurrency::Thread([this] { RemovalLoop(); });
}

KestrinPipeServer::~KestrinPipeServer() { Stop(); }

void KestrinPipeServer::SetLimits(const ConnectionLimits& limits) {
    Concurrency::CriticalSectionLock lock(connections_lock_);
    limits_ = limits;
    admission_.SetLimits(limits);
    budget_.SetLimit(limits.messageBudget);
    // The admission and the budget stay the same objects; only the time-out is new.
    for (const auto& connection : connections_) {
        connection->request.SetIdleTimeout(limits.idleTimeoutMs);
    }
}

void KestrinPipeServer::Configure(Connection& connection) {
    connection.request.SetAdmission(&admission_);
    connection.events.SetAdmission(&admission_);
    connection.request.SetRightsMaker(&rights_maker_);
    connection.events.SetRightsMaker(&rights_maker_);
    connection.request.SetIdleTimeout(limits_.idleTimeoutMs);
    connection.request.SetMessageBudget(&budget_);
}

bool KestrinPipeServer::AddConnection() {
    Concurrency::CriticalSectionLock lock(connections_lock_);
    if (stopped_.load()) return true;
    try {
        auto connection = std::make_shared<Connection>(this, pipe_name_);
        Configure(*connection);
        // Started under the lock once the server serves, so that whoever looks for a
        // listening instance next sees it running.
        if (serving_) {
            connection->request.Start();
            connection->events.Start();
        }
        connections_.push_back(std::move(connection));
    } catch (const std::exception&) {
        // No descriptor for its events (or no memory): the clients already served go on,
        // and the removal thread adds the connection once it can.
        listener_wanted_.store(true);
        removal_event_.Set();
        return false;
    }
    return true;
}

void KestrinPipeServer::KeepListening(NamedPipeServer* pipe) {
    // One look and one addition under the lock: two instances connected at once add one.
    Concurrency::CriticalSectionLock lock(connections_lock_);
    if (stopped_.load()) return;
    if (!OtherListens(pipe->GetMode() == NamedPipeServer::RequestServer, pipe)) AddConnection();
}

bool KestrinPipeServer::OtherListens(bool requests, const NamedPipeServer* except) {
    for (const auto& connection : connections_) {
        NamedPipeServer& instance = requests ? connection->request : connection->events;
        const int32_t state = instance.GetState();
        if (&instance != except && instance.IsRunning() &&
            (state == Pipe::Listening || state == Pipe::Closed)) {
            return true;
        }
    }
    return false;
}

void KestrinPipeServer::StartPending() {
    Concurrency::CriticalSectionLock lock(connections_lock_);
    if (stopped_.load()) return;
    serving_ = true;
    for (const auto& connection : connections_) {
        for (NamedPipeServer* instance : {&connection->request, &connection->events}) {
            if (instance->GetState() == Pipe::Closed && !instance->IsRunning()) instance->Start();
        }
    }
}

void KestrinPipeServer::Broadcast(const SerializedObject& event) {
    Concurrency::CriticalSectionLock lock(connections_lock_);
    for (const auto& connection : connections_) {
        if (connection->events.GetState() == Pipe::Connected) connection->events.Post(event);
    }
}

void KestrinPipeServer::RenewRights() {
    std::vector<std::shared_ptr<Connection>> connections;
    {
        Concurrency::CriticalSectionLock lock(connections_lock_);
        connections.assign(connections_.begin(), connections_.end());
    }
    // Outside the server's lock: the maker may look users and groups up.
    for (const auto& connection : connections) {
        connection->request.RenewRights();
        connection->events.RenewRights();
    }
}

void KestrinPipeServer::BroadcastTo(const SerializedObject& event,
                                    const std::function<bool(const PeerRights&)>& reaches) {
    std::vector<std::shared_ptr<Connection>> connected;
    {
        Concurrency::CriticalSectionLock lock(connections_lock_);
        for (const auto& connection : connections_) {
            if (connection->events.GetState() == Pipe::Connected) connected.push_back(connection);
        }
    }
    for (const auto& connection : connected) {
        const std::shared_ptr<const PeerRights> rights = connection->events.Rights();
        if (rights && reaches(*rights)) connection->events.Post(event);
    }
}

namespace {

// Whether an events pipe's peer is the client that made a request: the same process and
// user, and the same key (a client that sends none matches its process's keyless pipes).
bool SameClient(const PeerCredentials& requester, const PeerCredentials& events) {
    return requester.Pid == events.Pid && requester.Uid == events.Uid &&
           requester.Client == events.Client;
}

}  // namespace

bool KestrinPipeServer::SendTo(const PeerCredentials& client, const SerializedObject& event) {
    bool sent = false;
    Concurrency::CriticalSectionLock lock(connections_lock_);
    for (const auto& connection : connections_) {
        if (connection->events.GetState() == Pipe::Connected &&
            SameClient(client, connection->events.Peer())) {
            sent = connection->events.Post(event) || sent;
        }
    }
    return sent;
}

bool KestrinPipeServer::HasEvents(const PeerCredentials& client) {
    Concurrency::CriticalSectionLock lock(connections_lock_);
    for (const auto& connection : connections_) {
        if (connection->events.GetState() == Pipe::Connected &&
            SameClient(client, connection->events.Peer())) {
            return true;
        }
    }
    return false;
}

bool KestrinPipeServer::WaitForEvents(const PeerCredentials& client,
                                      std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock hold(identified_lock_);
    while (!HasEvents(client)) {
        if (stopped_.load() ||
            identified_.wait_until(hold, deadline) == std::cv_status::timeout) {
            return HasEvents(client);
        }
    }
    return true;
}

void KestrinPipeServer::OnIdentified(void* context, NamedPipeServer*) {
    KestrinPipeServer* owner = static_cast<Connection*>(context)->owner;
    std::lock_guard hold(owner->identified_lock_);
    owner->identified_.notify_all();
}

void KestrinPipeServer::Stop(std::chrono::milliseconds flush) {
    if (flush.count() > 0 && !stopped_.load()) {
        std::vector<std::shared_ptr<Connection>> connections;
        {
            Concurrency::CriticalSectionLock lock(connections_lock_);
            connections.assign(connections_.begin(), connections_.end());
        }
        const auto deadline = std::chrono::steady_clock::now() + flush;
        for (const auto& connection : connections) {
            if (connection->events.GetState() == Pipe::Connected) connection->events.WaitWritten(deadline);
        }
    }
    if (stopped_.exchange(true)) return;
    stop_event_.Set();
    removal_thread_.Join();
    std::list<std::shared_ptr<Connection>> connections;
    {
        Concurrency::CriticalSectionLock lock(connections_lock_);
        connections.swap(connections_);
    }
    for (const auto& connection : connections) {
        connection->request.Stop();
        connection->events.Stop();
    }
    for (const auto& connection : connections) {
        connection->request.Join();
        connection->events.Join();
    }
}

size_t KestrinPipeServer::ConnectionCount() {
    Concurrency::CriticalSectionLock lock(connections_lock_);
    return connections_.size();
}

std::pair<size_t, size_t> KestrinPipeServer::CountInState(int32_t state) {
    Concurrency::CriticalSectionLock lock(connections_lock_);
    std::pair<size_t, size_t> count;
    for (const auto& connection : connections_) {
        count.first += connection->request.GetState() == state;
        count.second += connection->events.GetState() == state;
    }
    return count;
}

void KestrinPipeServer::OnConnected(void* context, NamedPipeServer* pipe) {
    static_cast<Connection*>(context)->owner->KeepListening(pipe);
    // A client without a key is known by its process from its connection on.
    OnIdentified(context, pipe);
}

void KestrinPipeServer::OnRequest(void* context, NamedPipeServer* pipe, const PeerCredentials& peer,
                                  const SerializedObject& message, SerializedObject& reply) {
    static_cast<Connection*>(context)->owner->requests_.Raise(pipe, peer, message, reply);
}

void KestrinPipeServer::OnDisconnected(void* context, NamedPipeServer*) {
    auto* connection = static_cast<Connection*>(context);
    KestrinPipeServer* owner = connection->owner;
    owner->removal_list_.PushBack(connection->id);
    owner->removal_event_.Set();
}

void KestrinPipeServer::RemovalLoop() {
    for (;;) {
        // The stop event first: a stopping server removes nothing more.
        // While a connection is missing, it is tried again every second.
        const int woken = Concurrency::WaitHandle::WaitAny(
            {stop_event_, removal_event_},
            listener_wanted_.load() ? std::chrono::milliseconds(1000) : platform::kInfinite);
        if (woken != 1 && woken != Concurrency::WaitHandle::kTimeout) return;
        removal_event_.Reset();
        if (listener_wanted_.exchange(false)) AddConnection();
        for (;;) {
            std::u16string id;
            {
                Concurrency::CriticalSectionLock lock(removal_list_.Section());
                if (removal_list_.Items().empty()) break;
                id = std::move(removal_list_.Items().front());
                removal_list_.Items().pop_front();
            }
            if (!id.empty()) Retire(id);
        }
    }
}

// A connection goes once its request instance has ended and its event instance serves no
// client. A client's events pipe may be any connection's event instance, so an event
// instance still connected keeps its connection until that client leaves too; an event
// instance whose client left while the request side lives listens again. Liveness is the
// instance thread's, not the pipe state's: a just-started instance is Closed until its
// thread begins to listen.
void KestrinPipeServer::Retire(const std::u16string& id) {
    std::shared_ptr<Connection> retired;
    {
        Concurrency::CriticalSectionLock lock(connections_lock_);
        auto it = std::find_if(connections_.begin(), connections_.end(),
                               [&](const auto& c) { return c->id == id; });
        if (it == connections_.end()) return;
        Connection& connection = **it;
        if (connection.request.IsRunning()) {
            if (connection.events.IsRunning() || stopped_.load()) return;
            connection.events.Stop();
            connection.events.Join();  // its thread takes no lock of ours on the way out
            // A connection whose request instance only listens while another does too is
            // one too many (made for a burst of event clients): it goes. Otherwise its
            // event instance listens again.
            if (!OtherListens(true, &connection.request) ||
                !connection.request.StopIfListening()) {
                connection.events.Start();
                return;
            }
        } else if (connection.events.IsRunning() && !connection.events.StopIfListening()) {
            return;  // its event instance serves a client (maybe another's)
        }
        retired = std::move(*it);
        connections_.erase(it);
    }
    // Out of the list, so nothing restarts it; stop and join outside the lock, as an
    // instance thread may be waiting for the lock in its connected handler.
    retired->request.Stop();
    retired->events.Stop();
    retired->request.Join();
    retired->events.Join();
}

}  // namespace Kestrin
