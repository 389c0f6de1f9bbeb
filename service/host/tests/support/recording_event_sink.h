// An event sink that keeps what reaches it, for tests: the events decoded, waited for with
// a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "velnor/seams/event_sink.h"

namespace host_test {

class RecordingEventSink final : public EventSink {
  public:
    void Broadcast(const SerializedObject& message) override { Record(message, std::nullopt); }
    // A client's own events are kept with the others, and noted as its.
    bool SendTo(const Kestrin::PeerCredentials& client, const SerializedObject& message) override {
        Record(message, client);
        return true;
    }

    // The kinds of the events so far, once at least `count` have come (or 10 s passed).
    std::vector<ServiceEventKind> Kinds(size_t count = 0) {
        std::unique_lock hold(lock_);
        arrived_.wait_for(hold, std::chrono::seconds(10), [&] { return events_.size() >= count; });
        std::vector<ServiceEventKind> kinds;
        for (const ServiceEvent& event : events_) kinds.push_back(event.Kind);
        return kinds;
    }
    // The events so far, which are then forgotten.
    std::vector<ServiceEvent> Take() {
        std::lock_guard hold(lock_);
        clients_.clear();
        return std::exchange(events_, {});
    }
    // Who each event so far went to (none: every client), in the order of the events.
    std::vector<std::optional<Kestrin::PeerCredentials>> Clients() {
        std::lock_guard hold(lock_);
        return clients_;
    }

  private:
    void Record(const SerializedObject& message, std::optional<Kestrin::PeerCredentials> client) {
        ServiceEvent event;
        BinaryReader reader(message);
        event.Deserialize(reader);
        std::lock_guard hold(lock_);
        events_.push_back(event);
        clients_.push_back(client);
        arrived_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<ServiceEvent> events_;
    std::vector<std::optional<Kestrin::PeerCredentials>> clients_;
};

}  // namespace host_test
