#include "ui/connector/named_pipe_client.h"

#include "ipc/envelopes.h"

namespace Kestrin {

namespace {

// Completions and handlers belong to other components: one that throws must not end the
// worker that serves everyone else.
template <typename Callable, typename... Args>
void CallNoThrow(Callable& callable, Args&&... args) noexcept {
    try {
        if (callable) callable(std::forward<Args>(args)...);
    } catch (...) {
    }
}

}  // namespace

NamedPipeClient::NamedPipeClient(std::u16string name, int32_t mode)
    : Pipe(std::move(name), ClientEnd, mode) {}

NamedPipeClient::~NamedPipeClient() { Disconnect(); }

bool NamedPipeClient::Connect() {
    std::lock_guard hold(worker_lock_);
    stopping_.store(true);
    wake_event_.Set();
    Pipe::Close();
    worker_ = Concurrency::Thread();  // waits for the old worker unless this is it
    wake_event_.Reset();
    stopping_.store(false);
    if (!Pipe::Connect()) return false;
    worker_ = Concurrency::Thread([this] { Run(); });
    return true;
}

void NamedPipeClient::Disconnect() {
    {
        std::lock_guard hold(worker_lock_);
        stopping_.store(true);
        wake_event_.Set();
        Pipe::Close();
        worker_ = Concurrency::Thread();
        wake_event_.Reset();
    }
    DropQueuedRequests();
}

void NamedPipeClient::QueueRequest(SerializedObject request, ReplyHandler done) {
    {
        std::lock_guard hold(queue_lock_);
        queue_.push_back({std::move(request), std::move(done)});
    }
    queue_event_.Set();
}

void NamedPipeClient::DropQueuedRequests() {
    std::deque<Item> dropped;
    {
        std::lock_guard hold(queue_lock_);
        dropped.swap(queue_);
    }
    for (Item& item : dropped) {
        CallNoThrow(item.done, false, SerializedObject());
    }
}

uint64_t MessageHandlerList::Add(Handler handler) {
    std::lock_guard hold(lock_);
    handlers_.emplace_back(next_, std::move(handler));
    return next_++;
}

void MessageHandlerList::Remove(uint64_t id) {
    std::lock_guard hold(lock_);
    std::erase_if(handlers_, [id](const auto& entry) { return entry.first == id; });
}

void MessageHandlerList::Raise(const SerializedObject& message) {
    std::vector<std::pair<uint64_t, Handler>> handlers;
    {
        std::lock_guard hold(lock_);
        handlers = handlers_;
    }
    for (auto& [id, handler] : handlers) CallNoThrow(handler, message);
}

void NamedPipeClient::ReportBroken() {
    handlers_.Raise(ServiceEvent::MakeSimple(ServiceEventKind::ConnectionBroken));
}

void NamedPipeClient::Run() {
    if (GetMode() == RequestClient) {
        RunRequests();
    } else {
        RunEvents();
    }
}

void NamedPipeClient::RunEvents() {
    while (GetState() == Connected && !stopping_.load()) {
        SerializedObject message;
        const ReadResult result = Read(message);
        if (result == ReadResult::Failed) break;
        if (result == ReadResult::Message && !message.Empty() && !stopping_.load()) {
            handlers_.Raise(message);
        }
    }
    if (GetState() == Broken && !stopping_.load()) ReportBroken();
}

void NamedPipeClient::RunRequests() {
    // The socket is watched as well, so that a service that goes away while nothing is
    // asked is noticed at once rather than at the next request.
    const Concurrency::WaitHandle socket(Fd(), nullptr);
    const std::vector<Concurrency::WaitHandle> waits{queue_event_, wake_event_, socket};
    while (GetState() == Connected && !stopping_.load()) {
        const int woken = Concurrency::WaitHandle::WaitAny(waits);
        if (woken == 2) {
            // Nothing is outstanding, so anything readable is the end of the connection (or
            // a message that breaks the protocol, which ends it as well).
            SerializedObject unexpected;
            if (Read(unexpected) == ReadResult::Message) SetState(Broken);
            break;
        }
        if (woken != 0) break;
        queue_event_.Reset();
        for (;;) {
            Item item;
            {
                std::lock_guard hold(queue_lock_);
                if (queue_.empty()) break;
                item = std::move(queue_.front());
                queue_.pop_front();
            }
            if (GetState() != Connected || stopping_.load()) {
                CallNoThrow(item.done, false, SerializedObject());
                continue;
            }
            SerializedObject reply;
            const bool received =
                WriteMessage(item.request) && Read(reply) == ReadResult::Message;
            CallNoThrow(item.done, received, reply);
        }
    }
    if (GetState() == Broken && !stopping_.load()) {
        DropQueuedRequests();
        ReportBroken();
    }
}

PipePair::PipePair(std::u16string name)
    : name_(std::move(name)),
      request_(name_, NamedPipeClient::RequestClient),
      events_(name_ + u"-events", NamedPipeClient::EventClient) {
    // One key for both: the service sends this client's own events (the pages of the lists
    // it asks for) to the events pipe that carries the key of the pipe that asked.
    const uint64_t key = Pipe::NewClientKey();
    request_.SetClientKey(key);
    events_.SetClientKey(key);
    auto forward = [this](const SerializedObject& message) { handlers_.Raise(message); };
    request_.AddHandler(forward);
    events_.AddHandler(forward);
}

PipePair::~PipePair() {
    request_.Disconnect();
    events_.Disconnect();
}

}  // namespace Kestrin
