#include "velnor/date_time.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

constexpr char kTicksText[] =
    "Ticks must be between DateTime::MinValue.Ticks and DateTime::MaxValue.Ticks.";
constexpr char kKindText[] = "Invalid DateTimeKind value.";
constexpr char kArithmeticText[] = "Date time arithmetic resulted in out-of-range value.";

template <class Exception, class F>
void ExpectThrowText(F f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const Exception& e) {
        EXPECT_EQ(e.what(), text);
    }
}

uint64_t Ticks(int y, int m, int d, int h = 0, int mi = 0, int s = 0) {
    return DateTime(y, m, d, h, mi, s).GetTicks();
}

TEST(DateTimeTest, CalendarEdgesRenderAsDayMonthYear) {
    struct Case {
        uint64_t ticks;
        std::u16string text;
    } cases[] = {
        {0, u"01.01.0001 00:00"},
        {DateTime::kMaxTicks, u"31.12.9999 23:59"},
        {504911232000000000, u"01.01.1601 00:00"},
        {Ticks(2000, 2, 29), u"29.02.2000 00:00"},
        {Ticks(2004, 2, 29, 13, 7), u"29.02.2004 13:07"},
        {Ticks(1900, 2, 28) + DateTime::kTicksPerDay, u"01.03.1900 00:00"},
        {Ticks(2000, 12, 31, 23, 59, 59), u"31.12.2000 23:59"},  // day 366 of a leap year
        {Ticks(1996, 12, 31), u"31.12.1996 00:00"},
        {Ticks(2001, 1, 1), u"01.01.2001 00:00"},
        {Ticks(2100, 3, 1), u"01.03.2100 00:00"},
        {Ticks(1600, 12, 31), u"31.12.1600 00:00"},  // last day of a 400-year cycle
    };
    for (const auto& c : cases) {
        const DateTime value(c.ticks, DateTimeKind::Utc);
        EXPECT_EQ(value.ToString(), c.text) << c.ticks;
    }
    EXPECT_EQ(DateTime(Ticks(9999, 12, 31, 23, 59, 59), 0).GetSecond(), 59);
    EXPECT_EQ(Ticks(9999, 12, 31, 23, 59, 59) + DateTime::kTicksPerSecond - 1, DateTime::kMaxTicks);
}

TEST(DateTimeTest, CalendarPartsAgreeWithDateToTicksForEveryDayOfSomeYears) {
    for (int year : {1, 4, 100, 400, 1900, 2000, 2023, 2024, 9999}) {
        for (int month = 1; month <= 12; ++month) {
            for (int day = 1; day <= 31; ++day) {
                uint64_t ticks;
                try {
                    ticks = DateTime::DateToTicks(year, month, day);
                } catch (const std::out_of_range&) {
                    continue;
                }
                const DateTime value = DateTime::FromRaw(ticks);
                ASSERT_EQ(value.GetYear(), year);
                ASSERT_EQ(value.GetMonth(), month);
                ASSERT_EQ(value.GetDay(), day);
            }
        }
    }
}

TEST(DateTimeTest, ConstructorChecksTicksBeforeKind) {
    EXPECT_NO_THROW(DateTime(DateTime::kMaxTicks, 2));
    ExpectThrowText<std::invalid_argument>([] { DateTime(0, 3); }, kKindText);
    ExpectThrowText<std::invalid_argument>([] { DateTime(0, -1); }, kKindText);
    ExpectThrowText<std::invalid_argument>([] { DateTime(DateTime::kMaxTicks + 1, 0); },
                                           kTicksText);
    ExpectThrowText<std::invalid_argument>([] { DateTime(DateTime::kMaxTicks + 1, 3); },
                                           kTicksText);
    ExpectThrowText<std::invalid_argument>(
        [] { DateTime::ValidateTicks(static_cast<uint64_t>(-1)); }, kTicksText);
}

TEST(DateTimeTest, CalendarFieldsAreChecked) {
    EXPECT_NO_THROW(DateTime(2000, 2, 29, 0, 0, 0));
    ExpectThrowText<std::out_of_range>([] { DateTime(1900, 2, 29, 0, 0, 0); },
                                       "Invalid date parameters.");
    ExpectThrowText<std::out_of_range>([] { DateTime(0, 1, 1, 0, 0, 0); },
                                       "Invalid date parameters.");
    ExpectThrowText<std::out_of_range>([] { DateTime(2000, 13, 1, 0, 0, 0); },
                                       "Invalid date parameters.");
    ExpectThrowText<std::out_of_range>([] { DateTime(2000, 1, 0, 0, 0, 0); },
                                       "Invalid date parameters.");
    ExpectThrowText<std::out_of_range>([] { DateTime(2000, 1, 1, 24, 0, 0); },
                                       "Invalid time parameters.");
    ExpectThrowText<std::out_of_range>([] { DateTime(2000, 1, 1, 0, -1, 0); },
                                       "Invalid time parameters.");
    ExpectThrowText<std::out_of_range>([] { DateTime::IsLeapYear(10000); },
                                       "'year' argument is out of range.");
    EXPECT_EQ(DateTime(2000, 1, 1, 0, 0, 0).GetKind(), DateTimeKind::Utc);
}

TEST(DateTimeTest, FileTimeConversions) {
    const DateTime epoch = DateTime::FromFileTimeUtc(0);
    EXPECT_EQ(epoch.GetTicks(), DateTime::kFileTimeOffset);
    EXPECT_EQ(epoch.GetKind(), DateTimeKind::Utc);
    EXPECT_EQ(epoch.ToFileTimeUtc(), 0u);
    EXPECT_EQ(DateTime::FromFileTimeUtc(DateTime::kMaxFileTime).GetTicks(), DateTime::kMaxTicks);
    ExpectThrowText<std::out_of_range>(
        [] { DateTime::FromFileTimeUtc(DateTime::kMaxFileTime + 1); },
        "'fileTime' argument is out-of-range.");
    ExpectThrowText<std::out_of_range>([] { DateTime().ToFileTimeUtc(); },
                                       "Arithmetic operation resulted in out-of-range value.");
}

TEST(DateTimeTest, ArithmeticKeepsKindAndStaysInRange) {
    const DateTime local(1000, DateTimeKind::Local);
    EXPECT_EQ(local.Add(1.5, 1).GetTicks(), 1000u + 20000u);
    EXPECT_EQ(local.Add(1.5, 1).GetKind(), DateTimeKind::Local);
    EXPECT_EQ(DateTime(100000, 0).Add(-1.5, 1).GetTicks(), 100000u - 20000u);
    EXPECT_EQ(DateTime(0, 1).Add(2, 86400000).GetTicks(), 2 * DateTime::kTicksPerDay);

    ExpectThrowText<std::out_of_range>([] { DateTime().AddTicks(-1); }, kArithmeticText);
    ExpectThrowText<std::out_of_range>([] { DateTime::MaxValue().AddTicks(1); }, kArithmeticText);
    ExpectThrowText<std::out_of_range>([] { DateTime().Add(1e300, 1000); }, kArithmeticText);
    ExpectThrowText<std::out_of_range>([] { DateTime().Add(0.0 / 0.0, 1); }, kArithmeticText);
    EXPECT_EQ(DateTime::MaxValue().AddTicks(0), DateTime::MaxValue());
}

TEST(DateTimeTest, SubtractIgnoresKind) {
    const DateTime a(5000, DateTimeKind::Utc), b(5000, DateTimeKind::Local);
    EXPECT_EQ(a.Subtract(b).GetTicks(), 0);
    EXPECT_EQ(DateTime(0, 0).Subtract(DateTime(10000000, 1)).GetTicks(), -10000000);
    EXPECT_DOUBLE_EQ(TimeSpan(10000000).GetTotalSeconds(), 1.0);
}

TEST(DateTimeTest, UtcNowIsRecentAndUtc) {
    const DateTime now = DateTime::UtcNow();
    EXPECT_EQ(now.GetKind(), DateTimeKind::Utc);
    EXPECT_GE(now.GetYear(), 2024);
    EXPECT_LE(now.GetYear(), 2200);
}

}  // namespace
