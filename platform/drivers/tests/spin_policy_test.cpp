#include "platform/spin_policy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wait_until.h"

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
    SpinPolicy::Load load{1, 8};
    SpinPolicy Make() {
        return SpinPolicy([this] { return std::optional(load); });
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
        Fakes fakes{{c.runnable, 8}};
        SpinPolicy policy = fakes.Make();
        if (c.setting) policy.SetOn(*c.setting);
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

TEST_F(SpinFilesTest, TheStoredSettingReachesARunningProcessWithoutARestart) {
    const std::string off("\0\0\0\0", 4), on("\1\0\0\0", 4);
    struct Step {
        const char* name;
        std::function<void()> change;
        bool on;
    };
    auto set = [](const std::string& bytes) {
        return [bytes] {
            ASSERT_EQ(platform::registry::CreateKey(kSpinSettingsKey), 0);
            ASSERT_EQ(platform::registry::SetValue(kSpinSettingsKey, kSpinSettingValue, bytes), 0);
        };
    };
    SpinPolicy policy([] { return std::optional(SpinPolicy::Load{0, 8}); });
    ASSERT_EQ(policy.Publish("vtest"), 0);
    // No key yet: the watch waits on the nearest folder above it.
    SpinSettingWatch watch(policy);
    ASSERT_TRUE(watch.Watching());
    EXPECT_TRUE(policy.On()) << "none stored: on";
    const std::vector<Step> steps = {
        {"the key made with 0", set(off), false},
        {"1", set(on), true},
        {"malformed: the default", set("0"), true},
        {"0 again", set(off), false},
        {"the value deleted", [] { platform::registry::DeleteValue(kSpinSettingsKey, kSpinSettingValue); }, true},
        {"the key deleted, then made again with 0",
         [&] {
             ASSERT_EQ(platform::registry::DeleteKey(kSpinSettingsKey), 0);
             set(off)();
         },
         false},
    };
    for (const Step& step : steps) {
        step.change();
        EXPECT_TRUE(testing_support::WaitUntil([&] { return policy.On() == step.on; }, std::chrono::seconds(10)))
            << step.name;
        EXPECT_EQ(ReadSpinSetting().value_or(true), step.on) << step.name;
        const std::optional<SpinCounters> published = ReadSpinCounters("vtest");
        ASSERT_TRUE(published);
        EXPECT_EQ(published->on, step.on ? 1u : 0u) << step.name << ": what a benchmark waits for";
        const bool began = policy.Begin(Clock::now());
        if (began) policy.End(false, {});
        EXPECT_EQ(began, step.on) << step.name;
    }
}

// The threads that answer opens and packets must never wait on the setting's file: one
// that lies on a watched file system waits for an answer only they can give.
TEST_F(SpinFilesTest, ASettingReadThatHangsNeverHoldsALook) {
    SpinPolicy policy([] { return std::optional(SpinPolicy::Load{0, 8}); });
    std::mutex lock;
    std::condition_variable changed;
    bool reading = false, released = false;
    int reads = 0;
    {
        SpinSettingWatch watch(policy, [&]() -> std::optional<bool> {
            std::unique_lock hold(lock);
            if (reads++ == 0) return true;  // the first read, on the thread that made the watch
            reading = true;
            changed.notify_all();
            changed.wait(hold, [&] { return released; });
            return false;
        });
        ASSERT_TRUE(watch.Watching());
        ASSERT_EQ(platform::registry::SetValue(kSpinSettingsKey, kSpinSettingValue, std::string(4, '\0')), 0);
        {
            std::unique_lock hold(lock);
            ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return reading; }))
                << "a change is read again";
        }
        // The read hangs; a look begins at once, on the setting as last read.
        auto look = std::async(std::launch::async, [&] {
            const bool began = policy.Begin(Clock::now());
            if (began) policy.End(true, {});
            return began;
        });
        ASSERT_EQ(look.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_TRUE(look.get());
        {
            std::lock_guard hold(lock);
            released = true;
        }
        changed.notify_all();
        EXPECT_TRUE(testing_support::WaitUntil([&] { return !policy.On(); }, std::chrono::seconds(10)));
    }
    EXPECT_FALSE(policy.Begin(Clock::now())) << "off, as last read";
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
