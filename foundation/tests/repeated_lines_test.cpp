#include "kestrin/repeated_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Kestrin::RepeatedLines;

// The lines written, and a clock the test moves.
struct Written {
    std::mutex lock;
    std::vector<std::string> lines;
    RepeatedLines::Clock::time_point now = RepeatedLines::Clock::now();

    std::vector<std::string> Take() {
        std::lock_guard hold(lock);
        return std::exchange(lines, {});
    }
    RepeatedLines::Sink Sink() {
        return [this](std::string_view line) {
            std::lock_guard hold(lock);
            lines.emplace_back(line);
        };
    }
    RepeatedLines::Options Options(size_t keys = 4096, size_t budget = 10) {
        RepeatedLines::Options options;
        options.keys = keys;
        options.budget = budget;
        options.clock = [this] {
            std::lock_guard hold(lock);
            return now;
        };
        return options;
    }
    void Pass(std::chrono::seconds time) {
        std::lock_guard hold(lock);
        now += time;
    }
};

// "line (N more since HH:MM:SS)" for `line` and N.
testing::Matcher<std::string> CountOf(const std::string& line, int unsaid) {
    return testing::MatchesRegex(line + " \\(" + std::to_string(unsaid) +
                                 " more since [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\)");
}

TEST(RepeatedLinesTest, TheFirstIsWrittenAndTheRepeatsOnceAMinuteWithTheirCount) {
    Written written;
    RepeatedLines lines(written.Sink(), written.Options());
    EXPECT_TRUE(lines.Note("uid 5 kind 16", "refused 1"));
    for (int i = 2; i <= 5000; ++i) EXPECT_FALSE(lines.Note("uid 5 kind 16", "refused " + std::to_string(i)));
    // Another key is its own: its first line is written at once too.
    EXPECT_TRUE(lines.Note("uid 6 kind 16", "refused by 6"));
    EXPECT_EQ(written.Take(), (std::vector<std::string>{"refused 1", "refused by 6"}));

    lines.WriteDue();  // nothing is due within the minute
    EXPECT_TRUE(written.Take().empty());
    written.Pass(61s);
    lines.WriteDue();
    EXPECT_THAT(written.Take(), testing::ElementsAre(CountOf("refused 5000", 4999)));
    // The flood goes on: counted again from the line just written.
    EXPECT_FALSE(lines.Note("uid 5 kind 16", "refused 5001"));
    written.Pass(61s);
    // A key whose interval passed with repeats not yet told writes them with its next line.
    EXPECT_TRUE(lines.Note("uid 5 kind 16", "refused 5002"));
    EXPECT_THAT(written.Take(), testing::ElementsAre(CountOf("refused 5002", 1)));
}

TEST(RepeatedLinesTest, AKeyQuietForAnIntervalIsWrittenAtOnceAgain) {
    Written written;
    RepeatedLines lines(written.Sink(), written.Options());
    const std::vector<std::string> detection = {"Threat T in /f: open refused", "Threat T in /f: left in place"};
    EXPECT_TRUE(lines.Note("/f", detection));
    written.Pass(61s);
    lines.WriteDue();  // nothing to count: the key is forgotten
    EXPECT_TRUE(lines.Note("/f", detection));
    EXPECT_EQ(written.Take(), (std::vector<std::string>{detection[0], detection[1], detection[0], detection[1]}));
}

TEST(RepeatedLinesTest, ANewKeyBeyondTheCapPushesOutTheOldestWithItsCount) {
    Written written;
    {
        RepeatedLines lines(written.Sink(), written.Options(2));
        lines.Note("a", "a1");
        lines.Note("a", "a2");
        written.Pass(1s);
        lines.Note("b", "b1");
        lines.Note("b", "b2");
        written.Pass(1s);
        lines.Note("c", "c1");  // "a" was written longest ago
        EXPECT_THAT(written.Take(), testing::ElementsAre("a1", "b1", CountOf("a2", 1), "c1"));
        // Pushed out, "a" is new again, and pushes out "b" in turn.
        written.Pass(1s);
        EXPECT_TRUE(lines.Note("a", "a3"));
        EXPECT_THAT(written.Take(), testing::ElementsAre(CountOf("b2", 1), "a3"));
        EXPECT_FALSE(lines.Note("a", "a4"));
    }
    // What is left unsaid is written as the object goes (the service's stop).
    EXPECT_THAT(written.Take(), testing::ElementsAre(CountOf("a4", 1)));
}

// "budget: N more lines about M paths since HH:MM:SS" (a line, a path: no "s").
testing::Matcher<std::string> BudgetLineOf(const std::string& budget, int lines, int paths) {
    return testing::MatchesRegex(budget + ": " + std::to_string(lines) +
                                 (lines == 1 ? " more line" : " more lines") + " about " +
                                 std::to_string(paths) + (paths == 1 ? " path" : " paths") +
                                 " since [0-9][0-9]:[0-9][0-9]:[0-9][0-9]");
}

TEST(RepeatedLinesTest, ABudgetLetsItsFirstWritingsThroughAMinuteAndCountsTheRestByPath) {
    Written written;
    RepeatedLines lines(written.Sink(), written.Options(4096, 2));
    auto at = [](const char* path) { return RepeatedLines::Share{"uid 5", path}; };
    // A flood of new keys: two writings (of two lines each), then counts of lines by path.
    EXPECT_TRUE(lines.Note("/a", {"a found", "a left"}, at("/a")));
    EXPECT_TRUE(lines.Note("/b", {"b found", "b left"}, at("/b")));
    EXPECT_FALSE(lines.Note("/c", {"c found", "c left"}, at("/c")));
    EXPECT_FALSE(lines.Note("/c", {"c found", "c left"}, at("/c")));
    EXPECT_FALSE(lines.Note({"d quarantined"}, at("/d")));
    // Another budget, and none, are their own.
    EXPECT_TRUE(lines.Note("/r", {"r found"}, RepeatedLines::Share{"uid 0", "/r"}));
    EXPECT_TRUE(lines.Note("refusal", "refused"));
    EXPECT_EQ(written.Take(), (std::vector<std::string>{"a found", "a left", "b found", "b left",
                                                        "r found", "refused"}));
    // A repeat of a key written is counted under the key, and waits for its interval.
    EXPECT_FALSE(lines.Note("/a", {"a found again", "a left"}, at("/a")));
    lines.WriteDue();
    EXPECT_TRUE(written.Take().empty());

    // The next interval: the budget's line, and the key's count is one of its writings.
    written.Pass(61s);
    lines.WriteDue();
    EXPECT_THAT(written.Take(),
                testing::ElementsAre(BudgetLineOf("uid 5", 5, 2), CountOf("a found again", 1),
                                     CountOf("a left", 1)));
    written.Pass(30s);
    EXPECT_TRUE(lines.Note("/e", {"e found"}, at("/e")));
    EXPECT_FALSE(lines.Note("/e", {"e found", "e left"}, at("/e")));
    // An interval later the budget is spent on others when the key's count comes due: the
    // budget takes the count, and the key is forgotten.
    written.Pass(31s);
    lines.WriteDue();
    EXPECT_TRUE(lines.Note("/g", {"g found"}, at("/g")));
    EXPECT_TRUE(lines.Note("/h", {"h found"}, at("/h")));
    written.Pass(30s);
    lines.WriteDue();
    EXPECT_EQ(written.Take(), (std::vector<std::string>{"e found", "g found", "h found"}));
    written.Pass(31s);
    lines.WriteDue();
    EXPECT_THAT(written.Take(), testing::ElementsAre(BudgetLineOf("uid 5", 2, 1)));
    EXPECT_TRUE(lines.Note("/e", {"e found"}, at("/e")));
}

TEST(RepeatedLinesTest, ItsThreadWritesACountOnceItsIntervalHasPassed) {
    Written written;
    RepeatedLines::Options options;
    options.interval = 50ms;
    options.budget = 1;
    RepeatedLines lines(written.Sink(), options);
    lines.Note("k", "one");
    lines.Note("k", "two");
    lines.Note("k", "three");
    // A budget's count too.
    lines.Note({"x"}, RepeatedLines::Share{"uid 5", "/x"});
    lines.Note({"y"}, RepeatedLines::Share{"uid 5", "/y"});
    std::vector<std::string> all;
    for (int i = 0; i < 200 && all.size() < 4; ++i) {
        std::this_thread::sleep_for(10ms);
        for (std::string& line : written.Take()) all.push_back(std::move(line));
    }
    EXPECT_THAT(all, testing::UnorderedElementsAre("one", "x", CountOf("three", 2),
                                                   BudgetLineOf("uid 5", 1, 1)));
}

}  // namespace
