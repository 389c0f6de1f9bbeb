#include "platform/peer_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::drivers::PeerWatch;
using Due = PeerWatch::Due;
using Clock = PeerWatch::Clock;
using std::chrono::milliseconds;

// A watch with a probe every 1 s and a limit of 4 s, started at t = 0, driven by a script:
// at each time (ms) the peer answers, or the watcher checks and expects an answer.
struct Step {
    int at;
    enum { kAnswer, kCheck } what;
    Due due = Due::Nothing;
};

struct ScriptCase {
    const char* name;
    std::vector<Step> steps;
};

const char* Name(Due due) {
    switch (due) {
        case Due::Nothing:
            return "nothing";
        case Due::Probe:
            return "probe";
        case Due::Silent:
            return "silent";
    }
    return "?";
}

TEST(PeerWatchTest, ProbesAfterAQuietIntervalAndFindsSilenceOnlyAfterAProbeWentUnanswered) {
    const Clock::time_point t0{};
    const auto at = [&](int ms) { return t0 + milliseconds(ms); };
    constexpr auto kCheck = Step::kCheck;
    constexpr auto kAnswer = Step::kAnswer;
    const std::vector<ScriptCase> cases = {
        {"a peer that answers each probe is probed every interval and never silent",
         {{999, kCheck, Due::Nothing}, {1000, kCheck, Due::Probe}, {1001, kAnswer}, {1999, kCheck, Due::Nothing},
          {2001, kCheck, Due::Probe}, {2003, kAnswer}, {9000, kCheck, Due::Probe}}},
        {"a peer heard from anyway needs no probe",
         {{800, kAnswer}, {1600, kAnswer}, {2400, kAnswer}, {3200, kCheck, Due::Nothing}, {3400, kCheck, Due::Probe}}},
        {"a silent peer is probed every interval, then silent at the limit",
         {{1000, kCheck, Due::Probe}, {2000, kCheck, Due::Probe}, {3000, kCheck, Due::Probe},
          {3999, kCheck, Due::Nothing}, {4000, kCheck, Due::Silent}, {4500, kCheck, Due::Silent}}},
        {"an answer after the probe, before the limit, starts over",
         {{1000, kCheck, Due::Probe}, {3900, kAnswer}, {4500, kCheck, Due::Nothing}, {4900, kCheck, Due::Probe},
          {5900, kCheck, Due::Probe}, {6900, kCheck, Due::Probe}, {7899, kCheck, Due::Nothing},
          {7900, kCheck, Due::Silent}}},
        {"a late watcher probes first and gives the peer the limit less an interval to answer",
         {{20000, kCheck, Due::Probe}, {21000, kCheck, Due::Probe}, {22000, kCheck, Due::Probe},
          {22999, kCheck, Due::Nothing}, {23000, kCheck, Due::Silent}}},
        {"a late watcher that then hears the peer finds no silence",
         {{20000, kCheck, Due::Probe}, {20050, kAnswer}, {21049, kCheck, Due::Nothing}, {21050, kCheck, Due::Probe}}},
        {"a time heard before the last one changes nothing",
         {{2000, kAnswer}, {1500, kAnswer}, {2999, kCheck, Due::Nothing}, {3000, kCheck, Due::Probe}}},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.name);
        PeerWatch watch(milliseconds(1000), milliseconds(4000));
        EXPECT_EQ(watch.NextDue(), Clock::time_point::max()) << "nothing is due before the start";
        EXPECT_EQ(watch.Check(at(10000)), Due::Nothing);
        watch.Start(t0);
        for (const Step& step : c.steps) {
            if (step.what == kAnswer) {
                watch.Answered(at(step.at));
                continue;
            }
            // Before each check, the watch says when it next has something to say: never
            // later than the check that finds something.
            const Clock::time_point next = watch.NextDue();
            const Due due = watch.Check(at(step.at));
            EXPECT_EQ(due, step.due) << "at " << step.at << " ms: " << Name(due) << ", expected " << Name(step.due);
            if (due != Due::Nothing) EXPECT_LE(next, at(step.at)) << "at " << step.at << " ms";
            else EXPECT_GT(next, at(step.at)) << "at " << step.at << " ms";
        }
    }
}

TEST(PeerWatchTest, AStoppedWatchSaysNothingAndLimitsMayChangeWhileItRuns) {
    const Clock::time_point t0{};
    PeerWatch watch(milliseconds(1000), milliseconds(4000));
    watch.Start(t0);
    EXPECT_EQ(watch.Silence(t0 + milliseconds(1500)), milliseconds(1500));
    watch.Stop();
    EXPECT_FALSE(watch.Watching());
    EXPECT_EQ(watch.Check(t0 + milliseconds(60000)), Due::Nothing);
    EXPECT_EQ(watch.NextDue(), Clock::time_point::max());
    EXPECT_EQ(watch.Silence(t0 + milliseconds(60000)), Clock::duration::zero());

    // A longer limit set before the probe moves the probe and the silence with it.
    watch.Start(t0);
    watch.SetLimits(milliseconds(2000), milliseconds(8000));
    EXPECT_EQ(watch.NextDue(), t0 + milliseconds(2000));
    EXPECT_EQ(watch.Check(t0 + milliseconds(2000)), Due::Probe);
    EXPECT_EQ(watch.Check(t0 + milliseconds(7999)), Due::Probe);
    EXPECT_EQ(watch.Check(t0 + milliseconds(8000)), Due::Silent);

    // An interval that is not below the limit is cut to half of it: the peer always has
    // time to answer.
    for (const auto every : {milliseconds(0), milliseconds(4000), milliseconds(9000)}) {
        PeerWatch cut(every, milliseconds(4000));
        EXPECT_EQ(cut.ProbeEvery(), milliseconds(2000));
        cut.Start(t0);
        EXPECT_EQ(cut.Check(t0 + milliseconds(2000)), Due::Probe);
        EXPECT_EQ(cut.Check(t0 + milliseconds(3999)), Due::Nothing);
        EXPECT_EQ(cut.Check(t0 + milliseconds(4000)), Due::Silent);
    }
}

}  // namespace
