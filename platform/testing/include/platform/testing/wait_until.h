// Waiting on a condition in a test: polled until it holds or the limit passes, never a fixed
// sleep, so a loaded machine only makes the wait longer.
#pragma once

#include <chrono>
#include <functional>

namespace testing_support {

// True once `condition` holds; false when it still does not at the end of `limit` (it is
// asked a last time then).
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(30),
               std::chrono::milliseconds poll = std::chrono::milliseconds(10));

}  // namespace testing_support
