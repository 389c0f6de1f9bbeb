// How long the daemon lets the client that reads its groups stay silent, by the kernel's
// lease-break time.
#include "fsprotocol/silence.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace fsprotocol;

// How long the daemon lets a silent client be, and whether marks may stand, by the kernel's
// lease-break time: the limit stays below it wherever a mark stands.
TEST(SilenceLimitTest, TheSilenceLimitStaysBelowTheLeaseBreakTimeWhereMarksStand) {
    using std::chrono::milliseconds, std::chrono::seconds;
    const struct {
        std::optional<seconds> leaseBreak;
        milliseconds scanTimeout, limit;
        bool marks;
    } rows[] = {
        {seconds(45), milliseconds(30000), milliseconds(30000), true},
        {seconds(10), milliseconds(30000), milliseconds(9000), true},
        {seconds(2), milliseconds(30000), milliseconds(1000), true},
        {seconds(2), milliseconds(300), milliseconds(1000), true},
        // A lease broken within the least silence: no mark may stand.
        {seconds(1), milliseconds(30000), milliseconds(1000), false},
        {seconds(0), milliseconds(4000), milliseconds(1000), false},
        // Not known: the scan time-out, and no mark.
        {std::nullopt, milliseconds(4000), milliseconds(4000), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.leaseBreak ? std::to_string(row.leaseBreak->count()) + " s" : "unknown");
        EXPECT_EQ(SilenceLimit(row.scanTimeout, row.leaseBreak), row.limit);
        EXPECT_EQ(MarksMayStand(row.leaseBreak), row.marks);
    }
}

}  // namespace
