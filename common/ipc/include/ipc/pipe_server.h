// The service side of the message pipes.
//
// NamedPipeServer is one server instance of a pipe with its own thread. After a client
// connects it works in one of four modes: 0 reads messages and hands them to its request
// handlers; 1 writes the messages other threads queue (the events pipe); 2 answers each
// request with exactly one reply, empty when there is no response (the request pipe); 3
// writes queued requests and reads one reply to each (a client's counterpart).
//
// KestrinPipeServer serves any number of clients on a request pipe and its events pipe
// (the same name followed by "-events"): each client gets a request instance and an event
// instance, one pair always listens for the next client, requests go to the registered
// request handlers, and Broadcast queues one serialised event on every connected events
// pipe without copying it; SendTo queues one on the events pipe of the client that asked
// alone (the client's key pairs its two pipes). Connections whose client has gone are
// stopped, joined and freed by a removal thread.
//
// Each accepted client's rights (ipc/peer_rights.h) are made once, at accept, by the maker
// the owner gives; requests and BroadcastTo read them from the connection.
//
// Every socket a client opens costs the service a thread and a few descriptors, so the
// clients are capped (ConnectionLimits): per user and in total, with a reserve beyond the
// total that only administrators (the rights maker's admin) may use and one beyond that for
// root alone, so that ordinary users holding every place they may leave an administrator
// answered; a client over a cap is accepted and closed at once. Request connections that
// ask nothing for a long time end, and incoming messages share one byte budget.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ipc/peer_rights.h"
#include "ipc/pipe.h"
#include "kestrin/concurrency/locks.h"
#include "kestrin/concurrency/task.h"
#include "kestrin/concurrency/thread.h"
#include "kestrin/concurrency/wait_handle.h"
#include "kestrin/event.h"

namespace Kestrin {

class NamedPipeServer;

// Caps on what one server takes from its clients. Sockets are counted one by one (a client
// usually holds two: requests and events).
struct ConnectionLimits {
    // Sockets of all users together; administrators may go beyond by adminReserve, and root
    // beyond that by rootReserve.
    size_t total = 512;
    size_t adminReserve = 64;
    size_t rootReserve = 64;
    // Sockets of one user other than root (an administrator's too).
    size_t perUser = 64;
    // A request connection without a request for this long ends (-1: never).
    int idleTimeoutMs = 10 * 60 * 1000;
    // Bytes of incoming messages held at once over all request connections.
    uint64_t messageBudget = uint64_t{128} << 20;
};

// Counts the admitted sockets per user against ConnectionLimits. Any thread.
class ConnectionAdmission {
  public:
    enum class Outcome {
        Admitted,
        UserFull,  // the user holds its cap
        Full,      // every place open to the user is taken (root's: its reserve too)
    };
    void SetLimits(const ConnectionLimits& limits);
    // Counts the socket in (Admitted), or says which cap is full and counts nothing. An
    // administrator may use the administrators' reserve; root is one whatever it is told.
    Outcome TryAdmit(uid_t uid, bool administrator = false);
    void Release(uid_t uid);
    size_t Admitted();
    size_t AdmittedFor(uid_t uid);

  private:
    std::mutex lock_;
    ConnectionLimits limits_;
    size_t total_ = 0;
    std::map<uid_t, size_t> perUser_;
};

// The outcome of one queued send: completed once, with the reply in mode 3 and an empty
// message in mode 1. Sends whose client has gone are completed empty.
using SendTask = Concurrency::Task<SerializedObject>;

using ConnectionHandlerList = Event<NamedPipeServer*>;
// (pipe, the peer's credentials read at accept, the request, the reply to fill). The reply
// starts empty; leaving it empty answers "no response". A handler that throws is taken as
// having left the reply empty.
using RequestHandlerList =
    Event<NamedPipeServer*, const PeerCredentials&, const SerializedObject&, SerializedObject&>;

class NamedPipeServer : public Pipe {
  public:
    enum Mode : int32_t { ReadOnly = 0, SendQueue = 1, RequestServer = 2, RequestClient = 3 };

    // Outgoing messages one instance keeps for a client before it counts as not reading.
    static constexpr size_t kDefaultQueueLimit = 4096;

    NamedPipeServer(std::u16string name, int32_t mode);
    // Stops the instance and waits for its thread.
    ~NamedPipeServer() override;

    // Creates the server end and starts the instance thread; false (no thread) when the
    // pipe cannot be created. Joins an earlier, ended thread of this instance first.
    bool Start();
    // Queues a message for modes 1 and 3; any thread. A client whose queue already holds
    // the limit does not read: its connection is broken off and the message dropped.
    SendTask Send(SerializedObject message);
    // Send for a message whose completion nobody looks at (a broadcast event): no task is
    // made. False when the client was cut off for not reading.
    bool Post(SerializedObject message);
    // Waits until every message queued before the call is written to the client, the
    // connection is over, or `deadline` passes; true when none of them is left unwritten.
    // Any thread but the instance thread.
    bool WaitWritten(std::chrono::steady_clock::time_point deadline);
    // Ends the instance thread and closes the pipe; returns without waiting for the thread.
    // Any thread but the instance thread.
    void Stop();
    // Stop for an instance that waits for a client and has taken none; false (it goes on)
    // once it has taken one.
    bool StopIfListening();
    // Waits for the instance thread to end; not from the instance thread itself.
    void Join();
    // From a request handler (mode 2), on the instance thread: work to do once the reply
    // to the request being handled is written (or could not be), before the next request
    // is read. What a reply announces (a task's identifier) thus reaches the client before
    // anything the work sends about it on another pipe.
    void AfterReply(std::function<void()> work);
    // True from Start until the thread is done with its client; it turns false just before
    // disconnected is raised, so the handlers of that event see the instance as ended.
    bool IsRunning() const noexcept { return running_.load(); }

    void SetQueueLimit(size_t messages) noexcept { queue_limit_.store(messages); }
    // Where accepted clients are counted and refused over the caps (null: no caps). Set
    // before Start; the admission outlives the instance.
    void SetAdmission(ConnectionAdmission* admission) noexcept { admission_ = admission; }
    // What makes the rights of each client accepted (null, the default: BareRights). Set
    // before Start; the maker outlives the instance.
    void SetRightsMaker(const PeerRightsMaker* maker) noexcept { rights_maker_ = maker; }
    // The rights of the client last accepted, made as it was accepted; null before the
    // first. Any thread.
    std::shared_ptr<const PeerRights> Rights() const;
    // Makes the rights of the client last accepted again (the maker's policy changed).
    // Any thread.
    void RenewRights();
    size_t QueuedCount();

    // Subscribe before Start; handlers run on the instance thread, context first.
    ConnectionHandlerList& ConnectedEvent() noexcept { return connected_; }
    // Raised when the client of a send-queue instance has sent its key.
    ConnectionHandlerList& IdentifiedEvent() noexcept { return identified_; }
    ConnectionHandlerList& DisconnectedEvent() noexcept { return disconnected_; }
    RequestHandlerList& RequestHandlers() noexcept { return requests_; }

  private:
    struct Item {
        std::shared_ptr<SendTask::TaskHandle> task;
        SerializedObject message;
    };

    bool Admit(const PeerCredentials& peer) override;
    PeerRights MakeRights(uid_t uid, gid_t gid) const;
    void Run();
    void ServeRequests();
    void DrainQueue();
    bool TakeFront(Item& item);
    bool Enqueue(Item item);
    void CountWritten(uint64_t messages);

    Concurrency::ManualResetEvent queue_event_;
    Concurrency::ManualResetEvent thread_stop_;
    Concurrency::CriticalSection queue_lock_;
    std::deque<Item> queue_;
    bool ended_ = false;  // under queue_lock_: the connection is over, nothing more is queued
    // Messages queued and written since the start (or the instance's end), for WaitWritten.
    std::mutex written_lock_;
    std::condition_variable written_changed_;
    uint64_t queued_total_ = 0;   // under written_lock_, counted under queue_lock_ too
    uint64_t written_total_ = 0;  // under written_lock_
    bool written_over_ = false;   // under written_lock_: the connection ended
    std::atomic<size_t> queue_limit_{kDefaultQueueLimit};
    std::atomic<bool> overflowed_{false};
    ConnectionHandlerList connected_;
    ConnectionHandlerList identified_;
    ConnectionHandlerList disconnected_;
    RequestHandlerList requests_;
    std::atomic<bool> running_{false};
    ConnectionAdmission* admission_ = nullptr;
    const PeerRightsMaker* rights_maker_ = nullptr;
    // Made and replaced under the lock, read as a whole: a request holds the rights it began
    // with while a reload makes new ones.
    mutable std::mutex rights_lock_;
    std::shared_ptr<const PeerRights> rights_;
    bool admitted_ = false;  // instance thread only: the client was counted in
    std::vector<std::function<void()>> afterReply_;  // instance thread only
    uid_t admittedUid_ = 0;
    Concurrency::Thread thread_;
};

class KestrinPipeServer {
  public:
    // Makes the first connection (not yet listening) and the removal thread; no socket
    // exists until StartPending.
    explicit KestrinPipeServer(std::u16string pipe_name);
    // Stops every instance and the removal thread and waits for all of them.
    ~KestrinPipeServer();
    KestrinPipeServer(const KestrinPipeServer&) = delete;
    KestrinPipeServer& operator=(const KestrinPipeServer&) = delete;

    // Subscribe before StartPending; raised on the client's request-instance thread, so one
    // client's requests run one after another and different clients' at the same time.
    RequestHandlerList& RequestHandlers() noexcept { return requests_; }
    // Replaces the caps (ConnectionLimits' defaults until then); any time, from any thread.
    void SetLimits(const ConnectionLimits& limits);
    // What makes each accepted client's rights (BareRights until then); before StartPending.
    void SetRightsMaker(PeerRightsMaker maker) { rights_maker_ = std::move(maker); }
    // Makes the rights of every connected client again, for a changed policy. Any thread.
    void RenewRights();
    // Sockets admitted now: all, and those of one user.
    size_t AdmittedCount() { return admission_.Admitted(); }
    size_t AdmittedCount(uid_t uid) { return admission_.AdmittedFor(uid); }
    uint64_t MessageBytesInUse() const { return budget_.InUse(); }
    // Where refusals of the message budget are told (see MessageBudget); before
    // StartPending.
    void SetRefusalLog(MessageBudget::RefusalLog log) { budget_.SetRefusalLog(std::move(log)); }
    // Starts every instance that is closed. A pipe that cannot be created stays closed and
    // is tried again at the next call.
    void StartPending();
    // Adds a connection, started when the server serves; false when its threads' events
    // cannot be made (out of descriptors), in which case the removal thread tries again.
    bool AddConnection();
    // Queues the message on the events pipe of every connected client; the bytes are shared.
    void Broadcast(const SerializedObject& event);
    // The same for the clients whose rights `reaches` accepts (the rights made at their
    // accept; a client whose rights are not made yet is not reached).
    void BroadcastTo(const SerializedObject& event,
                     const std::function<bool(const PeerRights&)>& reaches);
    // Queues the message on the events pipe of one client alone, the one whose request came
    // with `client` (the same process, user and key); false when it has none (gone, or not
    // connected yet).
    bool SendTo(const PeerCredentials& client, const SerializedObject& event);
    // Waits up to `limit` until that client has an events pipe: a client connects it after
    // its request pipe, so its first request may come first. True once it has one.
    bool WaitForEvents(const PeerCredentials& client, std::chrono::milliseconds limit);
    // Stops every instance and the removal thread; used at shutdown. With a time, the
    // events queued for the clients until then are written first (each client's at most
    // until it passes): a service that stops tells them how what they follow ended.
    void Stop(std::chrono::milliseconds flush = std::chrono::milliseconds(0));

    const std::u16string& PipeName() const noexcept { return pipe_name_; }
    std::u16string EventsPipeName() const { return pipe_name_ + u"-events"; }
    size_t ConnectionCount();
    // Instances in a pipe state (Listening: waiting for a client; Connected: serving one),
    // as (request instances, event instances).
    std::pair<size_t, size_t> CountInState(int32_t state);

  private:
    struct Connection {
        Connection(KestrinPipeServer* owner, const std::u16string& pipe_name);
        KestrinPipeServer* owner;
        std::u16string id;
        NamedPipeServer request;
        NamedPipeServer events;
    };

    void Configure(Connection& connection);
    // Adds a connection when no instance of the kind of `pipe` waits for a client any more.
    void KeepListening(NamedPipeServer* pipe);
    static void OnConnected(void* context, NamedPipeServer* pipe);
    static void OnRequest(void* context, NamedPipeServer* pipe, const PeerCredentials& peer,
                          const SerializedObject& message, SerializedObject& reply);
    static void OnDisconnected(void* context, NamedPipeServer* pipe);
    static void OnIdentified(void* context, NamedPipeServer* pipe);
    bool HasEvents(const PeerCredentials& client);
    void RemovalLoop();
    void Retire(const std::u16string& id);
    // Whether an instance of that kind other than `except` waits for a client; under the lock.
    bool OtherListens(bool requests, const NamedPipeServer* except);

    const std::u16string pipe_name_;
    ConnectionLimits limits_;
    ConnectionAdmission admission_;
    PeerRightsMaker rights_maker_;
    MessageBudget budget_{ConnectionLimits{}.messageBudget};
    std::atomic<bool> listener_wanted_{false};  // a connection could not be added
    bool serving_ = false;                      // under connections_lock_: StartPending ran
    RequestHandlerList requests_;
    Concurrency::CriticalSection connections_lock_;
    std::list<std::shared_ptr<Connection>> connections_;
    Concurrency::ManualResetEvent removal_event_;
    Concurrency::LockedList<std::u16string> removal_list_;
    Concurrency::ManualResetEvent stop_event_;
    std::atomic<bool> stopped_{false};
    // Signalled whenever an events pipe connects or its client's key arrives.
    std::mutex identified_lock_;
    std::condition_variable identified_;
    Concurrency::Thread removal_thread_;
};

}  // namespace Kestrin
