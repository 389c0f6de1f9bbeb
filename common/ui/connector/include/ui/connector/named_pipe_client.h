// The client end of one service pipe with its own worker thread, and the pair of them that
// every user-side program keeps.
//
// A request client (mode 3) sends queued requests one at a time and reads exactly one reply
// to each, so replies match requests by order alone. An event client (mode 0) reads the
// messages the service pushes and hands each to its handlers. When a pipe breaks, the
// client feeds its handlers one local event of kind 35 (ConnectionBroken), built as a
// serialised event without argument, as if the service had sent it; a client closed by
// Disconnect produces none.
//
// Threads: Connect, Disconnect, QueueRequest and the handler list may be used from any
// thread (Connect and Disconnect also from a handler on the worker). Handlers and reply
// completions run on the worker thread and must not block on the same client.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ipc/pipe.h"
#include "kestrin/concurrency/thread.h"
#include "kestrin/concurrency/wait_handle.h"

namespace Kestrin {

// An ordered list of message handlers that may change while it is being raised: Raise calls
// a copy taken under the lock, so a handler may add or remove handlers from its call.
class MessageHandlerList {
  public:
    using Handler = std::function<void(const SerializedObject& message)>;
    uint64_t Add(Handler handler);
    void Remove(uint64_t id);
    // Calls every handler in order; one that throws does not keep the message from the rest.
    void Raise(const SerializedObject& message);

  private:
    std::mutex lock_;
    std::vector<std::pair<uint64_t, Handler>> handlers_;
    uint64_t next_ = 1;
};

class NamedPipeClient : public Pipe {
  public:
    enum Mode : int32_t { EventClient = 0, RequestClient = 3 };

    // How a queued request ended: received is true when a reply message was read (it may
    // be empty: the service built no response), false when the request was dropped unsent
    // or the pipe failed before its reply came.
    using ReplyHandler = std::function<void(bool received, const SerializedObject& reply)>;
    using MessageHandler = MessageHandlerList::Handler;

    NamedPipeClient(std::u16string name, int32_t mode);
    // Disconnects, which ends the worker and drops what is queued.
    ~NamedPipeClient() override;

    // Disconnects when connected, opens the pipe and starts a new worker. False (and no
    // worker) when the pipe cannot be opened.
    bool Connect() override;
    // Closes the pipe, ends the worker (waiting for it unless called on it) and drops the
    // queued requests, each completed as not received.
    void Disconnect();

    // Appends a request; a worker that runs now or after a later Connect sends it.
    void QueueRequest(SerializedObject request, ReplyHandler done);
    // Completes every queued request as not received.
    void DropQueuedRequests();

    // Handlers get every message the client delivers, in order; the id removes one again.
    // A handler may be running on the worker while it is removed.
    uint64_t AddHandler(MessageHandler handler) { return handlers_.Add(std::move(handler)); }
    void RemoveHandler(uint64_t id) { handlers_.Remove(id); }

  private:
    struct Item {
        SerializedObject request;
        ReplyHandler done;
    };

    void Run();
    void RunRequests();
    void RunEvents();
    void ReportBroken();

    Concurrency::ManualResetEvent queue_event_;
    Concurrency::ManualResetEvent wake_event_;
    std::mutex queue_lock_;
    std::deque<Item> queue_;
    MessageHandlerList handlers_;
    std::mutex worker_lock_;  // serialises Connect and Disconnect
    Concurrency::Thread worker_;
    std::atomic<bool> stopping_{false};
};

// The two clients of one service: requests on the name, events on the name followed by
// "-events", both connected with one random client key. The pair's handlers get every
// message either client delivers.
class PipePair {
  public:
    explicit PipePair(std::u16string name);
    ~PipePair();
    PipePair(const PipePair&) = delete;
    PipePair& operator=(const PipePair&) = delete;

    NamedPipeClient& Requests() noexcept { return request_; }
    NamedPipeClient& Events() noexcept { return events_; }
    const std::u16string& Name() const noexcept { return name_; }
    // True when both clients are connected.
    bool Connected() const noexcept {
        return request_.GetState() == Pipe::Connected && events_.GetState() == Pipe::Connected;
    }

    uint64_t AddHandler(NamedPipeClient::MessageHandler handler) {
        return handlers_.Add(std::move(handler));
    }
    void RemoveHandler(uint64_t id) { handlers_.Remove(id); }

  private:
    const std::u16string name_;
    MessageHandlerList handlers_;
    NamedPipeClient request_;
    NamedPipeClient events_;
};

// The service's request pipe name.
inline constexpr char16_t kServicePipeName[] = u"\\\\.\\pipe\\velnor";

}  // namespace Kestrin
