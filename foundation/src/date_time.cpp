#include "velnor/date_time.h"

#include <time.h>

#include <cmath>
#include <span>
#include <stdexcept>

#include "velnor/printf.h"

namespace {

constexpr int32_t kDaysPer400Years = 146097;
constexpr int32_t kDaysPer100Years = 36524;
constexpr int32_t kDaysPer4Years = 1461;
constexpr int32_t kDaysPerYear = 365;

constexpr int32_t kDaysToMonth365[13] = {0,   31,  59,  90,  120, 151, 181,
                                         212, 243, 273, 304, 334, 365};
constexpr int32_t kDaysToMonth366[13] = {0,   31,  60,  91,  121, 152, 182,
                                         213, 244, 274, 305, 335, 366};

constexpr int64_t kMaxMilliseconds = 315537897599999;
constexpr int64_t kMaxTimeSeconds = 922337203685;

constexpr char kTicksError[] =
    "Ticks must be between DateTime::MinValue.Ticks and DateTime::MaxValue.Ticks.";
constexpr char kArithmeticError[] = "Date time arithmetic resulted in out-of-range value.";

std::u16string Text(std::u16string_view format,
                    std::initializer_list<Velnor::Printf::Argument> args) {
    std::u16string out;
    Velnor::Printf::FormatTo(out, format, std::span(args.begin(), args.size()), 64);
    return out;
}

}  // namespace

DateTime::DateTime(uint64_t ticks, int32_t kind) {
    ValidateTicks(ticks);
    if (kind < 0 || kind > 2) throw std::invalid_argument("Invalid DateTimeKind value.");
    value_ = ticks | static_cast<uint64_t>(kind) << 62;
}

DateTime::DateTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                   int32_t second) {
    const uint64_t ticks = DateToTicks(year, month, day) + TimeToTicks(hour, minute, second);
    if (ticks > kMaxTicks) throw std::invalid_argument("Invalid date time range.");
    value_ = ticks | uint64_t{1} << 62;
}

DateTime DateTime::UtcNow() { return FromRaw(GetUtcNowTicks() | uint64_t{1} << 62); }

uint64_t DateTime::GetUtcNowTicks() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Seconds since 1970 to ticks since 0001: 1970-01-01 is tick 621355968000000000.
    return 621355968000000000ULL + static_cast<uint64_t>(now.tv_sec) * kTicksPerSecond +
           static_cast<uint64_t>(now.tv_nsec) / 100;
}

DateTime DateTime::FromFileTimeUtc(uint64_t fileTime) {
    if (fileTime > kMaxFileTime) throw std::out_of_range("'fileTime' argument is out-of-range.");
    return FromRaw((fileTime + kFileTimeOffset) | uint64_t{1} << 62);
}

uint64_t DateTime::ToFileTimeUtc() const {
    if (GetTicks() < kFileTimeOffset)
        throw std::out_of_range("Arithmetic operation resulted in out-of-range value.");
    return GetTicks() - kFileTimeOffset;
}

void DateTime::ValidateTicks(uint64_t ticks) {
    if (ticks > kMaxTicks) throw std::invalid_argument(kTicksError);
}

bool DateTime::IsLeapYear(int32_t year) {
    if (year < 1 || year > 9999) throw std::out_of_range("'year' argument is out of range.");
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

uint64_t DateTime::DateToTicks(int32_t year, int32_t month, int32_t day) {
    if (year < 1 || year > 9999 || month < 1 || month > 12)
        throw std::out_of_range("Invalid date parameters.");
    const int32_t* table = IsLeapYear(year) ? kDaysToMonth366 : kDaysToMonth365;
    if (day < 1 || day > table[month] - table[month - 1])
        throw std::out_of_range("Invalid date parameters.");
    const int64_t y = year - 1;
    const int64_t days = y * 365 + y / 4 - y / 100 + y / 400 + table[month - 1] + day - 1;
    return static_cast<uint64_t>(days) * kTicksPerDay;
}

uint64_t DateTime::TimeToTicks(int32_t hour, int32_t minute, int32_t second) {
    if (static_cast<uint32_t>(hour) > 23 || static_cast<uint32_t>(minute) > 59 ||
        static_cast<uint32_t>(second) > 59)
        throw std::out_of_range("Invalid time parameters.");
    const int64_t seconds = int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
    if (seconds > kMaxTimeSeconds || seconds < -kMaxTimeSeconds)
        throw std::out_of_range("Time arguments are out of range.");
    return static_cast<uint64_t>(seconds) * kTicksPerSecond;
}

int32_t DateTime::GetDatePart(int part) const noexcept {
    int64_t days = static_cast<int64_t>(GetTicks() / kTicksPerDay);
    const int64_t eras = days / kDaysPer400Years;
    days %= kDaysPer400Years;
    int64_t centuries = days / kDaysPer100Years;
    if (centuries == 4) centuries = 3;  // the last day of a 400-year cycle
    days -= centuries * kDaysPer100Years;
    const int64_t quads = days / kDaysPer4Years;
    days %= kDaysPer4Years;
    int64_t years = days / kDaysPerYear;
    if (years == 4) years = 3;  // the last day of a leap year
    if (part == 0)
        return static_cast<int32_t>(eras * 400 + centuries * 100 + quads * 4 + years + 1);
    days -= years * kDaysPerYear;
    const bool leap = years == 3 && (quads != 24 || centuries == 3);
    const int32_t* table = leap ? kDaysToMonth366 : kDaysToMonth365;
    int32_t month = static_cast<int32_t>(days / 32 + 1);
    while (days >= table[month]) ++month;
    if (part == 2) return month;
    return static_cast<int32_t>(days - table[month - 1] + 1);
}

DateTime DateTime::AddTicks(int64_t delta) const {
    const auto ticks = static_cast<int64_t>(GetTicks());
    if (delta > static_cast<int64_t>(kMaxTicks) - ticks || delta < -ticks)
        throw std::out_of_range(kArithmeticError);
    return FromRaw(static_cast<uint64_t>(ticks + delta) | (value_ & ~kTicksMask));
}

DateTime DateTime::Add(double amount, int32_t scale) const {
    const double product = amount * scale;
    const double rounded = product + (amount >= 0 ? 0.5 : -0.5);
    // Compared as doubles first: NaN and values beyond int64 must not reach the cast.
    if (!(rounded < static_cast<double>(kMaxMilliseconds + 1) &&
          rounded > -static_cast<double>(kMaxMilliseconds + 1)))
        throw std::out_of_range(kArithmeticError);
    const auto milliseconds = static_cast<int64_t>(rounded);
    if (milliseconds > kMaxMilliseconds || milliseconds < -kMaxMilliseconds)
        throw std::out_of_range(kArithmeticError);
    return AddTicks(milliseconds * static_cast<int64_t>(kTicksPerMillisecond));
}

std::u16string DateTime::ToShortDateString() const {
    return Text(u"%02d.%02d.%04d", {GetDay(), GetMonth(), GetYear()});
}

std::u16string DateTime::ToShortTimeString() const {
    return Text(u"%02d:%02d", {GetHour(), GetMinute()});
}

std::u16string DateTime::ToString() const {
    return ToShortDateString() + u' ' + ToShortTimeString();
}
