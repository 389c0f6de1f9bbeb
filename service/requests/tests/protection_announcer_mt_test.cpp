// The announcer under requests, timers and status rounds at once: whatever the order, a
// client that applies the events as they came ends at the truth.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "velnor/requests/protection_announcer.h"
#include "ipc/envelopes.h"

using namespace Velnor::Requests;

using Velnor::Seams::EventSink;

namespace {

using State = ProtectionAnnouncer::State;
using EK = ServiceEventKind;

// A client of the events: applies each as the windows do.
class Window final : public EventSink {
  public:
    // No other user's clients listen here.
    void BroadcastToOtherUser(uid_t, uid_t, const SerializedObject&) override {}
    void Broadcast(const SerializedObject& message) override {
        ServiceEvent event;
        BinaryReader reader(message);
        event.Deserialize(reader);
        std::lock_guard hold(lock_);
        switch (event.Kind) {
            case EK::AllProtectionEnabled:
            case EK::AllProtectionDisabled:
                belief_.computer = belief_.web = belief_.mail =
                    event.Kind == EK::AllProtectionEnabled;
                break;
            case EK::WebProtectionEnabled:
            case EK::WebProtectionDisabled:
                belief_.web = event.Kind == EK::WebProtectionEnabled;
                break;
            case EK::ProtectionSwitch3Enabled:
            case EK::ProtectionSwitch3Disabled:
                belief_.mail = event.Kind == EK::ProtectionSwitch3Enabled;
                break;
            default:
                break;
        }
    }
    State Belief() {
        std::lock_guard hold(lock_);
        return belief_;
    }

  private:
    std::mutex lock_;
    State belief_{true, true, true};
};

TEST(ProtectionAnnouncerMtTest, EveryClientEndsAtTheTruth) {
    Window window;
    ProtectionAnnouncer announcer(window);
    std::atomic<bool> computer{true}, web{true}, mail{true};
    announcer.SetTruth([&] { return State{computer.load(), web.load(), mail.load()}; });
    announcer.Follow();

    constexpr EK kSwitchEvents[] = {EK::AllProtectionEnabled,     EK::AllProtectionDisabled,
                                    EK::WebProtectionEnabled,     EK::WebProtectionDisabled,
                                    EK::ProtectionSwitch3Enabled, EK::ProtectionSwitch3Disabled};
    std::vector<std::thread> threads;
    for (unsigned seed = 0; seed < 6; ++seed) {
        threads.emplace_back([&, seed] {
            std::mt19937 random(seed);
            for (int i = 0; i < 2000; ++i) {
                switch (random() % 4) {
                    case 0:  // a request or a timer
                        announcer.Send(kSwitchEvents[random() % std::size(kSwitchEvents)]);
                        break;
                    case 1:  // a daemon lost or back, a set loaded or not
                        computer = random() % 2 == 0;
                        web = random() % 2 == 0;
                        mail = random() % 2 == 0;
                        announcer.Follow();
                        break;
                    case 2:  // a client read the system information
                        announcer.Answered(
                            {random() % 2 == 0, random() % 2 == 0, random() % 2 == 0});
                        break;
                    default:  // a round of the status reports
                        announcer.Follow();
                        break;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    announcer.Follow();
    EXPECT_EQ(window.Belief(), (State{computer.load(), web.load(), mail.load()}));
}

}  // namespace
