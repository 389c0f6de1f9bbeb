#include "platform/spin_policy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/testing/temp_folder.h"

namespace {

using namespace platform::drivers;
using std::chrono::microseconds;
using Clock = SpinKnobs::Clock;

// --- the window: what waits teach -----------------------------------------------------------

struct WindowCase {
    const char* name;
    std::vector<int> waits;  // microseconds, oldest first
    int window;              // microseconds looked for afterwards
};

std::vector<int> Repeat(std::vector<int> pattern, int times, std::vector<int> then = {}) {
    std::vector<int> all;
    for (int i = 0; i < times; ++i) all.insert(all.end(), pattern.begin(), pattern.end());
    all.insert(all.end(), then.begin(), then.end());
    return all;
}

TEST(SpinWindowTest, LooksOnlyInARunAndAsLongAsItsWaits) {
    const std::vector<WindowCase> cases = {
        {"nothing learnt yet: no look", {}, 0},
        {"isolated events (10 ms apart) never look", Repeat({10000}, 20), 0},
        {"six short waits are not yet a run", Repeat({20}, 6), 0},
        {"seven are: twice the wait", Repeat({20}, 7), 40},
        {"a query and its answer, then a pause: no look", Repeat({30, 10000}, 10), 0},
        {"packet, verdict, answer, verdict, pause: no look", Repeat({10000, 10, 40, 10}, 5), 0},
        {"up at once when a wait is longer", Repeat({20}, 8, {60}), 120},
        {"never beyond the longest look", Repeat({150}, 8), int(SpinKnobs::kLongest.count())},
        {"down slowly when waits get shorter", Repeat({50}, 8, {10}), 75},
        {"never below the shortest look", Repeat({1}, 8), int(SpinKnobs::kShortest.count())},
        {"one miss in a run shrinks the look", Repeat({40}, 8, {5000}), 40},
        {"a second miss ends the run", Repeat({40}, 8, {5000, 5000}), 0},
        {"after the end of a run, events pay nothing", Repeat({40}, 8, Repeat({5000}, 10)), 0},
        {"a wait just within the longest look is short", Repeat({200}, 8), 200},
        {"one just beyond it is not", Repeat({201}, 8), 0},
    };
    for (const WindowCase& c : cases) {
        SpinWindow window;
        for (int wait : c.waits) window.Learn(microseconds(wait));
        EXPECT_EQ(window.Window().count(), c.window) << c.name;
    }
}

// --- the process's policy: whether a look may begin ------------------------------------------

struct Fakes {
    std::optional<bool> setting;
    SpinPolicy::Load load{1, 8};
    SpinPolicy Make() {
        return SpinPolicy([this] { return std::optional(load); }, [this] { return setting; });
    }
};

TEST(SpinPolicyTest, BeginsOnlyWhenOnIdleAndAlone) {
    struct Case {
        const char* name;
        std::optional<bool> setting;
        unsigned runnable;
        bool begins;
        uint64_t busyRefusals;
    };
    const std::vector<Case> cases = {
        {"default: on", std::nullopt, 1, true, 0},
        {"set on", true, 2, true, 0},
        {"set off", false, 1, false, 0},
        {"busy: as many runnable tasks as cores", std::nullopt, 8, false, 1},
        {"busy: more", true, 30, false, 1},
        {"off wins over busy (not counted as refused for load)", false, 30, false, 0},
        {"one core left idle", std::nullopt, 7, true, 0},
    };
    for (const Case& c : cases) {
        Fakes fakes{c.setting, {c.runnable, 8}};
        SpinPolicy policy = fakes.Make();
        // Sampled a few times, as a steady load would be.
        auto now = Clock::now();
        bool began = false;
        for (int i = 0; i < 8; ++i) {
            now += SpinKnobs::kSampleEvery;
            began = policy.Begin(now);
            if (began && i + 1 < 8) policy.End(true, {});
        }
        EXPECT_EQ(began, c.begins) << c.name;
        if (began) policy.End(true, {});
        EXPECT_EQ(policy.Counters().busyRefusals > 0, c.busyRefusals > 0) << c.name;
    }
}

TEST(SpinPolicyTest, ABurstOfLoadDoesNotStopLooksButASteadyLoadDoes) {
    Fakes fakes;
    SpinPolicy policy = fakes.Make();
    auto now = Clock::now();
    auto begins = [&] {
        now += SpinKnobs::kSampleEvery;
        const bool began = policy.Begin(now);
        if (began) policy.End(false, {});
        return began;
    };
    EXPECT_TRUE(begins());
    fakes.load.runnable = 12;  // one sample of a burst
    EXPECT_TRUE(begins());
    bool stopped = false;
    for (int i = 0; i < 8 && !stopped; ++i) stopped = !begins();
    EXPECT_TRUE(stopped) << "a steady load beyond the cores stops the looks";
    fakes.load.runnable = 1;
    bool resumed = false;
    for (int i = 0; i < 16 && !resumed; ++i) resumed = begins();
    EXPECT_TRUE(resumed) << "the looks come back once the load has gone";
}

TEST(SpinPolicyTest, OneLookAtATimeAndItsCounters) {
    Fakes fakes;
    SpinPolicy policy = fakes.Make();
    const auto now = Clock::now();
    ASSERT_TRUE(policy.Begin(now));
    EXPECT_FALSE(policy.Begin(now)) << "a second thread of the process does not look meanwhile";
    policy.End(true, microseconds(3));
    ASSERT_TRUE(policy.Begin(now));
    policy.End(false, microseconds(30));
    const SpinCounters counters = policy.Counters();
    EXPECT_EQ(counters.looks, 2u);
    EXPECT_EQ(counters.found, 1u);
    EXPECT_EQ(counters.wastedNs, 30000u) << "only the look that found nothing is wasted";
}

TEST(SpinPolicyTest, TheSettingIsReadAgainAfterASecond) {
    Fakes fakes{false, {1, 8}};
    SpinPolicy policy = fakes.Make();
    auto now = Clock::now();
    EXPECT_FALSE(policy.Begin(now));
    fakes.setting = true;
    EXPECT_FALSE(policy.Begin(now + SpinKnobs::kSettingEvery / 2));
    now += SpinKnobs::kSettingEvery;
    ASSERT_TRUE(policy.Begin(now));
    policy.End(false, {});
}

// --- a loop's wait: isolated events pay nothing, a run looks ----------------------------------

TEST(SpinWaitTest, IsolatedEventsNeverLookARunDoes) {
    Fakes fakes;
    SpinPolicy policy = fakes.Make();
    SpinWait wait(policy);
    int tries = 0;
    auto nothing = [&] {
        ++tries;
        return false;
    };
    auto now = Clock::now();
    for (int i = 0; i < 20; ++i) {  // 100 events a second
        wait.Idle(now);
        EXPECT_FALSE(wait.Look(nothing));
        now += std::chrono::milliseconds(10);
        wait.Came(now);
    }
    EXPECT_EQ(tries, 0);
    EXPECT_EQ(policy.Counters().looks, 0u);

    // A run: events 20 us apart. The look then lasts twice that from the idle moment.
    for (int i = 0; i < 8; ++i) {
        wait.Idle(now);
        now += microseconds(20);
        wait.Came(now);
    }
    wait.Idle(now);
    EXPECT_EQ(wait.LookEnd(), now + microseconds(40));
    // It looks (here until a deadline a loaded machine cannot miss) and counts what it found.
    int left = 3;
    EXPECT_TRUE(policy.LookUntil(Clock::now() + std::chrono::seconds(10), [&] { return --left == 0; }));
    wait.Came(now + microseconds(5));
    EXPECT_EQ(policy.Counters().looks, 1u);
    EXPECT_EQ(policy.Counters().found, 1u);

    // Nothing comes: the look ends at its end and counts as wasted.
    wait.Idle();
    EXPECT_FALSE(wait.Look(nothing));
    EXPECT_FALSE(policy.LookUntil(Clock::now() + std::chrono::milliseconds(1), nothing));
    EXPECT_GT(policy.Counters().wastedNs, 0u);
    // Only the first Came after Idle counts: a second one teaches nothing.
    wait.Came();
    wait.Came();
}

// --- the setting and the counters' file, as the daemons and the service use them ------------

class SpinFilesTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("VELNOR_ROOT", root_.Path().c_str(), 1); }
    void TearDown() override { ::unsetenv("VELNOR_ROOT"); }
    testing_support::TempFolder root_;
};

TEST_F(SpinFilesTest, TheRegistrySettingTurnsLookingOff) {
    ASSERT_EQ(platform::registry::CreateKey(kSpinSettingsKey), 0);
    const std::string off("\0\0\0\0", 4), on("\1\0\0\0", 4);
    struct Case {
        const char* name;
        std::optional<std::string> value;
        bool begins;
    };
    for (const Case& c : std::vector<Case>{{"none", std::nullopt, true},
                                           {"0", off, false},
                                           {"1", on, true},
                                           {"malformed: the default", std::string("0"), true}}) {
        if (c.value) ASSERT_EQ(platform::registry::SetValue(kSpinSettingsKey, kSpinSettingValue, *c.value), 0);
        else platform::registry::DeleteValue(kSpinSettingsKey, kSpinSettingValue);
        // The real setting, an idle machine.
        SpinPolicy policy([] { return std::optional(SpinPolicy::Load{0, 8}); }, ReadSpinSetting);
        const bool began = policy.Begin(Clock::now());
        if (began) policy.End(false, {});
        EXPECT_EQ(began, c.begins) << c.name;
    }
}

TEST_F(SpinFilesTest, PublishedCountersAreReadFromTheFile) {
    Fakes fakes;
    SpinPolicy policy = fakes.Make();
    ASSERT_TRUE(policy.Begin(Clock::now()));
    policy.End(true, {});
    EXPECT_FALSE(ReadSpinCounters("vtest"));
    ASSERT_EQ(policy.Publish("vtest"), 0);
    ASSERT_TRUE(policy.Begin(Clock::now()));
    policy.End(false, microseconds(7));
    const std::optional<SpinCounters> read = ReadSpinCounters("vtest");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->looks, 2u) << "the counts made before publishing move with them";
    EXPECT_EQ(read->found, 1u);
    EXPECT_EQ(read->wastedNs, 7000u);
}

}  // namespace
