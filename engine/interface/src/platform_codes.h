// The two fixed codes that both IBuildInfo and IPlatformInfo report; no caller gives them
// a meaning, but both objects must agree.
#pragma once

#include <cstdint>

namespace Umbrane::Impl {

inline constexpr int32_t kPlatformCode = 2;
inline constexpr int32_t kArchitectureCode = 5;

}  // namespace Umbrane::Impl
