// The process-wide connection of a user-side program (main user interface, tray agent,
// plug-ins) to the protection service.
//
// ServiceConnector keeps the request and event clients of the service's pipes, reconnects
// both every 300 ms while it is wanted and the service cannot be reached, sends requests and
// hands each reply to the requester as a completed task, and delivers pushed service events
// and connection changes one at a time, in order, on its event-queue thread, to the windows
// and listeners that subscribed. A broken pipe shows as the local event 35
// (ConnectionBroken), once per client. An attempt that finds no service at all (no socket of
// the name, or one nobody listens on) is told to the connection listeners as a change to
// "not connected", once until an attempt finds the service again: a window that waits for
// the service's first answer need not wait for one that cannot come.
//
// Windows belong to whatever toolkit draws the user interface; the connector reaches them
// through IServiceEventWindow and knows nothing of the toolkit.
//
// Threads: every public operation may be called from any thread, subscribing and
// unsubscribing also from inside a delivery. The connector holds plain pointers to its
// subscribers, so each unsubscribes before it is destroyed. Reply continuations run on the
// request client's worker thread; deliveries on the event-queue thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ipc/envelopes.h"
#include "kestrin/concurrency/task.h"
#include "kestrin/concurrency/task_queue.h"
#include "kestrin/concurrency/thread.h"
#include "kestrin/concurrency/wait_handle.h"
#include "ui/connector/named_pipe_client.h"

// Messages the connector sends to windows.
inline constexpr uint32_t WM_SERVICE_EVENT = 1125;       // wParam kind, lParam the argument
inline constexpr uint32_t WM_SERVICE_CONNECTION = 1126;  // wParam 1 connected, 0 no service; lParam 0

// A subscriber that is not a window. Called on the event-queue thread.
class IServiceEventListener {
  public:
    // true: both pipes are open; false: an attempt to open them found no service.
    virtual void OnConnectionChanged(bool connected) = 0;
    // argument is null for kinds without one; valid only during the call.
    virtual void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) = 0;
    virtual ~IServiceEventListener() = default;
};

// A window of the user-interface toolkit, as the connector sends it messages: a window that
// no longer exists (IsWindow false) is skipped. SendServiceMessage runs the window's handler
// and returns once it has, blocking the event queue meanwhile.
class IServiceEventWindow {
  public:
    virtual bool IsWindow() const = 0;
    virtual intptr_t SendServiceMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;

  protected:
    ~IServiceEventWindow() = default;
};

class ServiceConnector {
  public:
    struct Subscriber {
        bool IsWindow = false;
        IServiceEventWindow* Window = nullptr;
        IServiceEventListener* Listener = nullptr;
        bool operator==(const Subscriber&) const = default;
    };

    // One queued delivery: type 1 a change of the connection state, type 2 a service event.
    struct EventInfo {
        int32_t Type = 0;
        ServiceEvent Event;
        bool Connected = false;
    };

    // Builds the pipe pair, the reconnect thread and the event queue; does not connect.
    explicit ServiceConnector(std::u16string pipe_name = Kestrin::kServicePipeName);
    // Disconnects both clients, then stops the event queue and the reconnect thread.
    ~ServiceConnector();
    ServiceConnector(const ServiceConnector&) = delete;
    ServiceConnector& operator=(const ServiceConnector&) = delete;

    // Wants the connection and wakes the reconnect thread, which, unless both pipes are
    // open, tries both every 300 ms until they are and then tells the connection listeners.
    // Calling it again while connected or connecting changes nothing.
    void Start();
    // The reaction to event 35: drops the queued requests (they complete empty) and Start.
    void Reconnect();

    // Queues the request whether or not a connection stands; a worker sends it now or
    // after the next connect. The task completes on the request worker with the reply,
    // empty when the service built no response, and also empty when the request was dropped
    // (pipe broken, Disconnect, Reconnect), so a waiter is never left waiting.
    Kestrin::Concurrency::Task<SerializedObject> SendRequest(const SerializedObject& request);

    // The same subscriber may be entered for several kinds, and twice for one kind (it then
    // gets that kind twice).
    void Subscribe(int32_t kind, IServiceEventWindow* window);
    void Subscribe(int32_t kind, IServiceEventListener* listener);
    void AddConnectionListener(IServiceEventWindow* window);
    void AddConnectionListener(IServiceEventListener* listener);
    // Removes every entry of the subscriber from the subscriptions and connection listeners,
    // and returns once no delivery to it is running (at once when called from a delivery),
    // so the subscriber may be destroyed right after.
    void Unsubscribe(IServiceEventWindow* window);
    void Unsubscribe(IServiceEventListener* listener);

    bool IsConnected() const noexcept { return pipes_.Connected(); }
    // True while the reconnect thread is trying to open the pipes.
    bool IsConnecting() const noexcept { return connecting_.load(); }
    // True from an attempt that found no service (no socket of the name, or one nobody
    // listens on) until one finds it again. A service that is there but slow to take the
    // connection does not count.
    bool IsServiceAbsent() const noexcept { return service_absent_.load(); }
    Kestrin::PipePair& Pipes() noexcept { return pipes_; }

    static constexpr int kReconnectDelayMs = 300;

  private:
    void RunReconnect();
    // After an attempt that left a pipe closed: notes whether it found no service there.
    void NoteFailedAttempt();
    void OnEventMessage(const SerializedObject& message);
    void DispatchEvent(EventInfo& info);
    void AddSubscription(int32_t kind, const Subscriber& subscriber);
    void AddListener(const Subscriber& subscriber);
    void Remove(const Subscriber& subscriber);

    std::atomic<bool> running_{false};
    std::atomic<bool> connecting_{false};
    std::atomic<bool> service_absent_{false};
    Kestrin::Concurrency::ManualResetEvent trigger_;
    Kestrin::Concurrency::ManualResetEvent stop_;
    Kestrin::PipePair pipes_;
    uint64_t handler_id_ = 0;
    std::shared_mutex subscriptions_lock_;
    std::unordered_multimap<int32_t, Subscriber> subscriptions_;
    std::shared_mutex listeners_lock_;
    std::vector<Subscriber> listeners_;
    std::mutex delivery_lock_;
    std::atomic<std::thread::id> delivery_thread_{};
    Kestrin::Concurrency::SerialTaskQueue<EventInfo> events_;
    Kestrin::Concurrency::Thread reconnect_thread_;
};
