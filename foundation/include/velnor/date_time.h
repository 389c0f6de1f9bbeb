// DateTime: the 64-bit point in time shared by the service and the engine, and TimeSpan,
// the signed difference of two of them.
//
// A DateTime is one unsigned 64-bit word: bits 0-61 count 100 ns ticks since 0001-01-01
// 00:00:00 (proleptic Gregorian calendar), bits 62-63 hold the DateTimeKind. It is an
// in-memory form only; messages and rows carry their times as plain numbers. No operation
// converts between UTC and local time: texts show the stored ticks as they are.
//
// Values are plain values, safe to copy between threads. Failures are thrown by value:
// std::invalid_argument or std::out_of_range with the fixed English texts noted below;
// a throwing operation changes nothing.
#pragma once

#include <cstdint>
#include <string>

enum class DateTimeKind : int32_t { Unspecified = 0, Utc = 1, Local = 2 };

class TimeSpan {
  public:
    constexpr TimeSpan() noexcept = default;
    constexpr explicit TimeSpan(int64_t ticks) noexcept : ticks_(ticks) {}

    constexpr int64_t GetTicks() const noexcept { return ticks_; }
    // ticks x 0.0000001.
    double GetTotalSeconds() const noexcept { return static_cast<double>(ticks_) * 0.0000001; }

    friend constexpr auto operator<=>(TimeSpan, TimeSpan) noexcept = default;

  private:
    int64_t ticks_ = 0;
};

class DateTime {
  public:
    static constexpr uint64_t kTicksPerMillisecond = 10000;
    static constexpr uint64_t kTicksPerSecond = 10000000;
    static constexpr uint64_t kTicksPerMinute = 600000000;
    static constexpr uint64_t kTicksPerHour = 36000000000;
    static constexpr uint64_t kTicksPerDay = 864000000000;
    static constexpr uint64_t kMaxTicks = 3155378975999999999;       // 9999-12-31, last tick
    static constexpr uint64_t kFileTimeOffset = 504911232000000000;  // 1601-01-01
    static constexpr uint64_t kMaxFileTime = 2650467743999999999;    // maps onto kMaxTicks

    // Tick 0 of kind unspecified.
    constexpr DateTime() noexcept = default;

    // Throws std::invalid_argument: "Ticks must be between DateTime::MinValue.Ticks and
    // DateTime::MaxValue.Ticks." for ticks above kMaxTicks (tested first), "Invalid
    // DateTimeKind value." for a kind outside 0-2.
    DateTime(uint64_t ticks, int32_t kind);
    DateTime(uint64_t ticks, DateTimeKind kind) : DateTime(ticks, static_cast<int32_t>(kind)) {}

    // A UTC value from calendar fields: DateToTicks + TimeToTicks (their errors), and
    // std::invalid_argument "Invalid date time range." should the sum pass kMaxTicks.
    DateTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
             int32_t second);

    // Ticks and kind exactly as the word holds them, without a test.
    static constexpr DateTime FromRaw(uint64_t word) noexcept { return DateTime(Raw{}, word); }
    constexpr uint64_t GetRaw() const noexcept { return value_; }

    // Tick 0 and kMaxTicks, both of kind UTC (the engine's bounds).
    static constexpr DateTime MinValue() noexcept { return FromRaw(uint64_t{1} << 62); }
    static constexpr DateTime MaxValue() noexcept { return FromRaw(kMaxTicks | uint64_t{1} << 62); }

    // The system clock (UTC) as a value of kind UTC, and as bare ticks.
    static DateTime UtcNow();
    static uint64_t GetUtcNowTicks();

    // FILETIME (100 ns since 1601-01-01) to a UTC value. Throws std::out_of_range
    // "'fileTime' argument is out-of-range." above kMaxFileTime.
    static DateTime FromFileTimeUtc(uint64_t fileTime);
    // The reverse; throws std::out_of_range "Arithmetic operation resulted in out-of-range
    // value." for a value before 1601.
    uint64_t ToFileTimeUtc() const;

    // Throws std::invalid_argument (the ticks text) above kMaxTicks.
    static void ValidateTicks(uint64_t ticks);
    // Throws std::out_of_range "'year' argument is out of range." outside 1-9999.
    static bool IsLeapYear(int32_t year);
    // Throws std::out_of_range "Invalid date parameters.".
    static uint64_t DateToTicks(int32_t year, int32_t month, int32_t day);
    // Throws std::out_of_range "Invalid time parameters." for a field out of range.
    static uint64_t TimeToTicks(int32_t hour, int32_t minute, int32_t second);

    constexpr uint64_t GetTicks() const noexcept { return value_ & kTicksMask; }
    // Both kind bits set read as local.
    constexpr DateTimeKind GetKind() const noexcept {
        const uint64_t bits = value_ >> 62;
        return bits == 0   ? DateTimeKind::Unspecified
               : bits == 1 ? DateTimeKind::Utc
                           : DateTimeKind::Local;
    }

    // Calendar parts: part 0 the year, 2 the month, anything else the day (1-based).
    int32_t GetDatePart(int part) const noexcept;
    int32_t GetYear() const noexcept { return GetDatePart(0); }
    int32_t GetMonth() const noexcept { return GetDatePart(2); }
    int32_t GetDay() const noexcept { return GetDatePart(3); }
    int32_t GetHour() const noexcept {
        return static_cast<int32_t>(GetTicks() / kTicksPerHour % 24);
    }
    int32_t GetMinute() const noexcept {
        return static_cast<int32_t>(GetTicks() / kTicksPerMinute % 60);
    }
    int32_t GetSecond() const noexcept {
        return static_cast<int32_t>(GetTicks() / kTicksPerSecond % 60);
    }

    // This value's ticks minus the other's; kinds are ignored.
    TimeSpan Subtract(const DateTime& other) const noexcept {
        return TimeSpan(static_cast<int64_t>(GetTicks() - other.GetTicks()));
    }

    // The same kind, ticks moved by delta. Throws std::out_of_range "Date time arithmetic
    // resulted in out-of-range value." when the result leaves 0..kMaxTicks.
    DateTime AddTicks(int64_t delta) const;
    // amount x scale milliseconds (scale: milliseconds per unit), rounded half away from
    // zero; the AddTicks error, also when the milliseconds pass +-315537897599999.
    DateTime Add(double amount, int32_t scale) const;

    // "dd.mm.yyyy", "hh:mm" and the two joined by one blank.
    std::u16string ToShortDateString() const;
    std::u16string ToShortTimeString() const;
    std::u16string ToString() const;

    friend constexpr bool operator==(DateTime, DateTime) noexcept = default;

  private:
    static constexpr uint64_t kTicksMask = (uint64_t{1} << 62) - 1;
    struct Raw {};
    constexpr DateTime(Raw, uint64_t word) noexcept : value_(word) {}

    uint64_t value_ = 0;
};
