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

class RecordingEventSink final : public Velnor::Seams::EventSink {
  public:
    // No other user's clients listen here.
    void BroadcastToOtherUser(uid_t, uid_t, const SerializedObject&) override {}
    void Broadcast(const SerializedObject& message) override { Record(message, std::nullopt); }
    // Kept with the others; the owner is noted.
    void BroadcastAbout(uid_t owner, const SerializedObject& message) override {
        {
            std::lock_guard hold(lock_);
            owners_.push_back(owner);
        }
        Record(message, std::nullopt);
    }
    // The owners of the events sent to an owner's clients since the last Take, in order.
    std::vector<uid_t> Owners() {
        std::lock_guard hold(lock_);
        return owners_;
    }
    // A client's own events are kept with the others, and noted as its. Those of a held
    // client wait (up to 30 s) until it is let go, as for a client whose pipe is slow.
    bool SendTo(const Kestrin::PeerCredentials& client, const SerializedObject& message) override {
        {
            std::unique_lock hold(lock_);
            arrived_.wait_for(hold, std::chrono::seconds(30),
                              [&] { return held_ != client.Client || held_ == 0; });
        }
        Record(message, client);
        return true;
    }
    // Holds the events of the client with that key (0: none).
    void Hold(uint64_t key) {
        std::lock_guard hold(lock_);
        held_ = key;
        arrived_.notify_all();
    }
    // The number of events so far that went to the client with that key.
    size_t CountFor(uint64_t key) {
        std::lock_guard hold(lock_);
        size_t count = 0;
        for (const auto& client : clients_) count += client && client->Client == key;
        return count;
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
        owners_.clear();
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
    std::vector<uid_t> owners_;
    uint64_t held_ = 0;
};

}  // namespace host_test
