// The connector's one connection per process to the protection service.
//
// Unlike the user interface's ServiceConnector there is no reconnect thread and no event
// queue: methods queue their request and wait, bounded, for the reply, and pushed events go
// straight to the registered listeners on the event pipe's worker thread. The pages of log
// transfers are the client's own: they complete its transfers, whichever Connector object
// started them. The pipes are
// opened when the client is made; a request made while they are down tries once to open them
// again, and fails at once when that does not work, so a call never waits on a service that
// is not there.
//
// Threads: every operation may be called from any thread. Listeners are called on the event
// worker; one may be removed while it is being called (it is then held for the call).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/envelopes.h"
#include "kestrin/concurrency/task.h"
#include "pending_requests.h"
#include "ui/connector/named_pipe_client.h"

namespace Velnor::Connector {

// The bound of every wait for the service.
inline constexpr std::chrono::milliseconds kServiceTimeout{30000};

class ConnectorPipeClient {
  public:
    // One reply: Received is false when the request was not answered (pipe down, dropped,
    // no answer in time); Unreachable then tells that the service could not be reached.
    struct Reply {
        bool Received = false;
        SerializedObject Message;
        bool Unreachable = false;
    };
    using ReplyTask = Kestrin::Concurrency::Task<Reply>;

    // What receives pushed events. TryAcquire takes a reference for the duration of a call
    // unless the listener is already being destroyed (then it is skipped).
    class Listener {
      public:
        virtual bool TryAcquire() noexcept = 0;
        virtual void ReleaseAcquired() noexcept = 0;
        virtual void OnServiceMessage(const SerializedObject& message) = 0;

      protected:
        ~Listener() = default;
    };

    // The process-wide client on the service's pipes, created and connected on first use,
    // never destroyed.
    static ConnectorPipeClient& Instance();

    // A client of the named pipes; connects both and asks for the system information.
    explicit ConnectorPipeClient(std::u16string pipe_name,
                                 std::chrono::milliseconds timeout = kServiceTimeout);
    ~ConnectorPipeClient();
    ConnectorPipeClient(const ConnectorPipeClient&) = delete;
    ConnectorPipeClient& operator=(const ConnectorPipeClient&) = delete;

    // Queues the request; the task completes on the request worker, or at once as not
    // received when the pipes are down and cannot be opened again.
    std::shared_ptr<ReplyTask::TaskHandle> SendRequest(const SerializedObject& request);
    // SendRequest and a wait of at most the client's time-out. The reply's Received is false
    // when none came in time.
    Reply Exchange(const SerializedObject& request);
    // A log transfer: queues the details request (60 or 81) and waits, at most the time-out,
    // for its listing's last page (pending_requests.h). Nothing when the request could not
    // be sent, the listing was cut short, the connection broke or the time ran out.
    // task: the task the request asks for (60), none for all details (81).
    PendingRequestTable::Details Transfer(const SerializedObject& request,
                                          std::optional<int64_t> task);
    size_t PendingTransfers() { return transfers_.Size(); }
    // Waits for a task of this client's, at most the time-out.
    template <class T>
    bool Wait(const std::shared_ptr<typename Kestrin::Concurrency::Task<T>::TaskHandle>& task) {
        const int woken = Kestrin::Concurrency::WaitHandle::WaitAny({task->CompletionEvent()},
                                                                    timeout_);
        return woken == 0 && task->IsCompleted();
    }

    bool GetRealTimeFlag() const noexcept { return realTime_.load(); }
    void SetRealTimeFlag(bool on);
    int32_t BuildNumber() const noexcept { return buildNumber_.load(); }
    int32_t DatabaseVersion() const noexcept { return databaseVersion_.load(); }
    bool NotificationsDisabled() const noexcept { return notificationsDisabled_.load(); }

    void AddListener(Listener* listener);
    // Removes exactly one registration of the listener, the latest.
    void RemoveListener(Listener* listener);
    size_t ListenerCount();

    std::chrono::milliseconds Timeout() const noexcept { return timeout_; }

  private:
    void OnConnected();
    void OnSystemInfo(const Reply& reply, uint64_t changesBefore);
    void OnEventMessage(const SerializedObject& message);
    // Opens both pipes when the request pipe is not open; false when it stays closed.
    bool EnsureConnected();

    const std::chrono::milliseconds timeout_;
    Kestrin::PipePair pipes_;
    std::mutex connect_lock_;
    std::atomic<bool> notificationsDisabled_{false};
    std::mutex realTimeLock_;  // orders a reply's check of realTimeChanges_ and its store
    std::atomic<bool> realTime_{true};
    std::atomic<uint64_t> realTimeChanges_{0};
    std::atomic<int32_t> buildNumber_{0};
    std::atomic<int32_t> databaseVersion_{0};
    std::atomic<int64_t> databaseCreationTime_{0};
    // This connection's log transfers: the service sends it its own listings alone.
    PendingRequestTable transfers_;
    std::mutex listeners_lock_;
    std::vector<Listener*> listeners_;
    uint64_t handler_ = 0;
};

}  // namespace Velnor::Connector
