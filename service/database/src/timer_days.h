// The Days column of TimerDuty: weekday numbers as comma-separated decimal text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Velnor::Database {

namespace detail {

// "1,3,5" for {1, 3, 5}; the empty text for an empty list.
std::u16string JoinDays(const std::vector<std::int32_t>& days);

// Each comma-separated piece read as a decimal number the way strtol reads it (leading
// white space, a sign, digits up to the first other character); pieces without a digit
// or beyond 32 bits are skipped.
std::vector<std::int32_t> ParseDays(std::u16string_view text);

}  // namespace detail

}  // namespace Velnor::Database
