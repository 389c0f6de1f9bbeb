// Futex waits on a 32-bit word, the blocking primitive of the word-based reader/writer
// locks. A shared futex works on a word in memory that several processes map.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/event.h"

namespace platform {

enum class FutexScope { kProcess, kShared };

// Blocks while *word equals expected, until woken or the time-out passes. Returns at once
// when the word already differs; may also return spuriously, so callers re-check their
// condition in a loop. The word must be 4-byte aligned and stay mapped during the wait.
void FutexWait(const std::uint32_t* word, std::uint32_t expected, FutexScope scope,
               std::chrono::milliseconds timeout = kInfinite) noexcept;

// Wakes up to count threads blocked on word (count < 0: all of them).
void FutexWake(const std::uint32_t* word, int count, FutexScope scope) noexcept;

}  // namespace platform
