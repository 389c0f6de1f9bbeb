// What the clients hear of the protections: the switch events the windows, the tray and the
// connector follow (10 and 11 all three protections, 39 and 40 web protection, 41 and 42
// mail protection) tell what really protects, not only where the switches stand.
//
// Every switch event goes out through Send, as the requests and the timers have always sent
// them, and the announcer notes what the clients now take for true. Follow compares that
// with the truth (what ProtectionStatus reports: a switch on, a signature set loaded, the
// daemon running and its protection judging through it) and broadcasts the events that
// bring every client to it: at once after a switch event that does not match what protects
// (protection switched on while the file filter is away), and whenever anything else
// changed (a daemon lost or back, a signature set loaded or not, the switches changed by a
// request that has no event of its own). Computer protection has no event of its own: a
// change of it is told with 10 or 11, followed by 39-42 for the others where they differ.
//
// Threads: any member from any thread. The events of one change leave together, in order,
// under one lock; the truth is read under it too, and must not call back.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "velnor/seams/event_sink.h"

namespace Velnor::Requests {

class ProtectionAnnouncer {
  public:
    // What protects: computer (real-time), web and mail protection.
    struct State {
        bool computer = false;
        bool web = false;
        bool mail = false;
        bool operator==(const State&) const = default;
    };

    // The events that bring a client that takes `from` for true (nullopt: anything) to `to`.
    static std::vector<ServiceEventKind> EventsBetween(std::optional<State> from, State to);

    explicit ProtectionAnnouncer(Velnor::Seams::EventSink& events) : events_(events) {}
    ProtectionAnnouncer(const ProtectionAnnouncer&) = delete;
    ProtectionAnnouncer& operator=(const ProtectionAnnouncer&) = delete;

    // Where the truth comes from; while there is none (at first, and once set empty) the
    // switch events go out alone.
    void SetTruth(std::function<State()> truth);
    // Makes a switch change, then broadcasts its event (10, 11, 39-42) and what corrects it.
    // The change runs outside the lock (it may reach code that follows the truth), while a
    // Follow of another thread waits for the event: otherwise it would tell the change
    // first, and the event would tell it twice.
    void Send(ServiceEventKind kind, const std::function<void()>& change = {});
    // Broadcasts what brings the clients to the truth; nothing when they have it.
    void Follow();
    // A client was told `state` otherwise (the system information). When the events told
    // something else, the next Follow tells everything; true when one is then due.
    bool Answered(State state);

  private:
    void Note(ServiceEventKind kind);
    void FollowHeld();

    Velnor::Seams::EventSink& events_;
    std::mutex lock_;  // the members below, and the order of the events
    std::function<State()> truth_;
    // What the events told the clients: nothing known until the first event or Follow.
    std::optional<State> told_;
    // Some client may take anything for true: the next Follow tells everything.
    bool unsure_ = false;
    // Switch changes under way whose events are still to go: Follow leaves the truth to
    // the last of them.
    int changing_ = 0;
};

}  // namespace Velnor::Requests
