// The protection switches and their timed disables, through the handler table.
#include "support/dispatcher_fixture.h"

namespace {

using namespace dispatcher_fixture;

TEST_F(DispatcherTest, TimedDisableTurnsItsSwitchOnAgain) {
    // Zero minutes: the switch is back at once, the enabled event after the disabled one.
    Ask(TimedDisable(0, 1));
    EXPECT_EQ(Events(2), (std::vector<EK>{EK::AllProtectionDisabled, EK::AllProtectionEnabled}));
    Parts().switches.Drain();
    EXPECT_TRUE(AllSwitchesOn());
    TakeEvents();

    // A pending web timer ends as soon as all protection is switched on: the request tells
    // that web protection is back (it has no event of its own), then the timer ends.
    Ask(TimedDisable(60, 2));
    EXPECT_FALSE(Parts().switches.Web());
    Ask(ServiceRequest::MakeSimple(RK::EnableAllProtection));
    Parts().switches.Drain();
    EXPECT_EQ(Events(), (std::vector<EK>{EK::WebProtectionDisabled, EK::WebProtectionEnabled,
                                         EK::WebProtectionEnabled}));
    EXPECT_TRUE(Parts().switches.Web());
    TakeEvents();

    // Unknown switches and minute counts outside the range change nothing.
    for (auto [minutes, which] : {std::pair{5, 0}, std::pair{5, 4}, std::pair{-1, 1},
                                  std::pair{int32_t{600000}, 3}, std::pair{INT32_MAX, 2}}) {
        EXPECT_TRUE(Ask(TimedDisable(minutes, which)).Empty());
    }
    Parts().switches.Drain();
    EXPECT_TRUE(Events().empty());
    EXPECT_TRUE(AllSwitchesOn());

    // Switching mail protection off by hand leaves its pending timer to turn it on.
    Ask(TimedDisable(60, 3));
    Ask(ServiceRequest::MakeSimple(RK::DisableProtectionSwitch3));
    Ask(ServiceRequest::MakeSimple(RK::EnableProtectionSwitch3));
    EXPECT_EQ(Events(4),
              (std::vector<EK>{EK::ProtectionSwitch3Disabled, EK::ProtectionSwitch3Disabled,
                               EK::ProtectionSwitch3Enabled, EK::ProtectionSwitch3Enabled}));
}

TEST_F(DispatcherTest, ASecondTimedDisableEndsTheFirstBeforeItCounts) {
    Ask(TimedDisable(60, 2));
    Ask(TimedDisable(60, 2));
    // The first timer ends (switch on, event 39) once the second disable is applied; the
    // second then waits with the switch on, as the first timer left it.
    EXPECT_EQ(Events(3), (std::vector<EK>{EK::WebProtectionDisabled, EK::WebProtectionDisabled,
                                          EK::WebProtectionEnabled}));
    Parts().switches.Stop();  // the service's end: the pending timer turns nothing on
    EXPECT_EQ(Events().size(), 3u);
}

TEST_F(DispatcherTest, TheServiceEndEndsAPendingTimerWithoutTurningItsSwitchOn) {
    Ask(TimedDisable(60, 1));
    EXPECT_FALSE(AllSwitchesOn());
    Parts().switches.Stop();
    EXPECT_EQ(Events(), std::vector<EK>{EK::AllProtectionDisabled});
    EXPECT_FALSE(Parts().switches.RealTime());
}

}  // namespace

namespace {

TEST_F(DispatcherTest, EveryWriteOfASwitchThatDecidesFilteringIsToldAtOnce) {
    std::atomic<int> told{0};
    Parts().switches.OnFilteringChange([&] { ++told; });
    const struct {
        const char* name;
        RK kind;
        bool tells;
    } cases[] = {
        {"mail off", RK::DisableProtectionSwitch3, false},
        {"all off", RK::DisableAllProtection, true},
        {"all on", RK::EnableAllProtectionNotify, true},
        {"web off", RK::DisableWebProtection, true},
        {"web on", RK::EnableWebProtection, true},
        {"default scan settings", RK::SaveScanSettings, true},
    };
    for (const auto& c : cases) {
        const int before = told;
        Ask(ServiceRequest::MakeSimple(c.kind));
        EXPECT_EQ(told > before, c.tells) << c.name;
    }
    const int before = told;
    Ask(TimedDisable(60, 2));
    EXPECT_GT(told, before) << "web off for a time";
    Parts().switches.OnFilteringChange({});
}

}  // namespace
