// What the clients are told of the protections: the switch events carry what really
// protects, from the requests, from the status reports, and after a client learned a state
// the events had not told.
#include "velnor/requests/protection_announcer.h"

#include <atomic>
#include <thread>

#include "support/dispatcher_fixture.h"

using Velnor::Seams::EventSink;

namespace {

using namespace dispatcher_fixture;
using State = Velnor::Requests::ProtectionAnnouncer::State;

// The clients: the kinds of the events broadcast to them, in order.
struct Recorder final : EventSink {
    // No other user's clients listen here.
    void BroadcastToOtherUser(uid_t, uid_t, const SerializedObject&) override {}
    std::vector<EK> kinds;
    void Broadcast(const SerializedObject& message) override {
        ServiceEvent event;
        BinaryReader reader(message);
        event.Deserialize(reader);
        kinds.push_back(event.Kind);
    }
};

// The events that bring a client from what it takes for true to the truth, for each way
// they can differ; every sequence, applied as a window applies it, ends at the truth.
TEST(ProtectionAnnouncerTest, EventsBringAnyBeliefToTheTruth) {
    struct Case {
        std::optional<State> from;
        State to;
        std::vector<EK> events;
    };
    const State on{true, true, true}, off{false, false, false};
    const Case cases[] = {
        {on, on, {}},
        {on, off, {EK::AllProtectionDisabled}},
        {off, on, {EK::AllProtectionEnabled}},
        {on,
         {false, true, true},
         {EK::AllProtectionDisabled, EK::WebProtectionEnabled, EK::ProtectionSwitch3Enabled}},
        {on, {false, false, true}, {EK::AllProtectionDisabled, EK::ProtectionSwitch3Enabled}},
        {on, {true, false, true}, {EK::WebProtectionDisabled}},
        {on, {true, true, false}, {EK::ProtectionSwitch3Disabled}},
        {State{true, false, false}, on, {EK::WebProtectionEnabled, EK::ProtectionSwitch3Enabled}},
        {State{false, false, true},
         {true, false, true},
         {EK::AllProtectionEnabled, EK::WebProtectionDisabled}},
        {std::nullopt, on, {EK::AllProtectionEnabled}},
        {std::nullopt, {false, true, false}, {EK::AllProtectionDisabled, EK::WebProtectionEnabled}},
    };
    for (const Case& c : cases) {
        const std::vector<EK> events =
            Velnor::Requests::ProtectionAnnouncer::EventsBetween(c.from, c.to);
        EXPECT_EQ(events, c.events) << c.to.computer << c.to.web << c.to.mail;
        // As the windows apply them (a window that knows nothing starts anywhere).
        State belief = c.from.value_or(State{true, false, true});
        for (EK kind : events) {
            if (kind == EK::AllProtectionEnabled || kind == EK::AllProtectionDisabled)
                belief.computer = belief.web = belief.mail = kind == EK::AllProtectionEnabled;
            if (kind == EK::WebProtectionEnabled || kind == EK::WebProtectionDisabled)
                belief.web = kind == EK::WebProtectionEnabled;
            if (kind == EK::ProtectionSwitch3Enabled || kind == EK::ProtectionSwitch3Disabled)
                belief.mail = kind == EK::ProtectionSwitch3Enabled;
        }
        EXPECT_EQ(belief, c.to);
    }
}

// An event of all three tells every client everything: a client left unsure by an answer
// hears it once, not again as a correction.
TEST(ProtectionAnnouncerTest, AnEventOfAllThreeLeavesNoClientUnsure) {
    Recorder clients;
    Velnor::Requests::ProtectionAnnouncer announcer(clients);
    announcer.SetTruth([] { return State{false, false, false}; });
    announcer.Follow();
    ASSERT_TRUE(announcer.Answered(State{true, true, true}));
    announcer.Send(EK::AllProtectionDisabled);
    EXPECT_EQ(clients.kinds, std::vector<EK>{EK::AllProtectionDisabled});
    announcer.Follow();
    EXPECT_EQ(clients.kinds, std::vector<EK>{EK::AllProtectionDisabled});
}

// A Follow of another thread (the status reports, a daemon back) that lands while a switch
// is being changed leaves the change to its own event: the clients hear it once.
TEST(ProtectionAnnouncerTest, AChangeUnderWayIsToldOnceByItsOwnEvent) {
    Recorder clients;
    Velnor::Requests::ProtectionAnnouncer announcer(clients);
    std::atomic<bool> on = true;
    announcer.SetTruth([&] { return State{on, on, on}; });
    announcer.Follow();
    announcer.Send(EK::AllProtectionDisabled, [&] {
        on = false;
        std::thread([&] { announcer.Follow(); }).join();
    });
    EXPECT_EQ(clients.kinds, std::vector<EK>{EK::AllProtectionDisabled});
    // What changed meanwhile beyond the change itself is told right after its event.
    announcer.Send(EK::AllProtectionEnabled, [&] {
        std::thread([&] { announcer.Follow(); }).join();
    });
    EXPECT_EQ(clients.kinds, (std::vector<EK>{EK::AllProtectionDisabled, EK::AllProtectionEnabled,
                                              EK::AllProtectionDisabled}));
}

class AnnouncedProtectionTest : public DispatcherTest {
  protected:
    void SetUp() override {
        DispatcherTest::SetUp();
        // What the events told so far is the truth: everything on.
        Parts().status.Announce();
        ASSERT_TRUE(Events().empty());
    }
    std::vector<EK> Announced() {
        Parts().status.Announce();
        std::vector<EK> kinds = Kinds(TakeEvents());
        return kinds;
    }
    std::vector<EK> Requested(RK kind) {
        Ask(ServiceRequest::MakeSimple(kind));
        return Kinds(TakeEvents());
    }
};

TEST_F(AnnouncedProtectionTest, TheEventsFollowTheDaemonsAndTheRequests) {
    // The filters gone: computer and web protection off, mail protection still on.
    *daemonsRunning_ = false;
    EXPECT_EQ(Announced(),
              (std::vector<EK>{EK::AllProtectionDisabled, EK::ProtectionSwitch3Enabled}));
    EXPECT_EQ(Announced(), std::vector<EK>{});
    // Switched on while they are away: the request's own event, then the truth at once.
    EXPECT_EQ(Requested(RK::EnableAllProtectionNotify),
              (std::vector<EK>{EK::AllProtectionEnabled, EK::AllProtectionDisabled,
                               EK::ProtectionSwitch3Enabled}));
    // Back: everything on again.
    *daemonsRunning_ = true;
    EXPECT_EQ(Announced(), std::vector<EK>{EK::AllProtectionEnabled});
    // Only the packet thread gone: web protection alone.
    protection_->packetsJudged = false;
    EXPECT_EQ(Announced(), std::vector<EK>{EK::WebProtectionDisabled});
    protection_->packetsJudged = true;
    EXPECT_EQ(Announced(), std::vector<EK>{EK::WebProtectionEnabled});
    // A request without an event of its own is told all the same, before it is answered.
    EXPECT_EQ(Requested(RK::DisableAllProtection), std::vector<EK>{EK::AllProtectionDisabled});
    EXPECT_EQ(Requested(RK::EnableAllProtection), std::vector<EK>{EK::AllProtectionEnabled});
    // Web protection switched on while computer protection is off judges nothing.
    EXPECT_EQ(Requested(RK::DisableAllProtection), std::vector<EK>{EK::AllProtectionDisabled});
    EXPECT_EQ(Requested(RK::EnableWebProtection),
              (std::vector<EK>{EK::WebProtectionEnabled, EK::WebProtectionDisabled}));
}

// A client that reads the system information before a change was told learns the new state
// from the answer; every other client hears it with that answer.
TEST_F(AnnouncedProtectionTest, AnAnswerThatTellsAChangeFirstTellsEveryClient) {
    *daemonsRunning_ = false;
    auto info = Response<ServiceSystemInfoResponse>(ServiceRequest::MakeSimple(RK::GetSystemInfo));
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->ComputerProtection);
    EXPECT_EQ(Kinds(TakeEvents()),
              (std::vector<EK>{EK::AllProtectionDisabled, EK::ProtectionSwitch3Enabled}));
    EXPECT_EQ(Announced(), std::vector<EK>{});
}

// The status reports tell a change they are woken for (a daemon's end or return).
TEST_F(AnnouncedProtectionTest, TheReportsTellAChange) {
    Parts().status.StartReports();
    *daemonsRunning_ = false;
    Parts().status.ReportNow();
    EXPECT_EQ(Events(2),
              (std::vector<EK>{EK::AllProtectionDisabled, EK::ProtectionSwitch3Enabled}));
    Parts().status.Stop();
}

}  // namespace
