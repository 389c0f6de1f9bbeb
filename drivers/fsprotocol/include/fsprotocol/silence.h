// How long the daemon lets the client that reads its groups stay silent, one rule for both
// sides: the daemon takes a silent client's groups back (and the client's clean marks go
// with them) within it, and the client places a clean mark only where that happens before
// the kernel gives a silent client's lease away (docs/file-filter.md, "Clean marks").
//
// Thread-safe.
#pragma once

#include <chrono>
#include <optional>

namespace fsprotocol {

// How long the kernel lets a lease's holder take to give it back before it breaks the lease
// itself (/proc/sys/fs/lease-break-time): read when asked, since it may change at any time.
// Nothing when it cannot be read.
std::optional<std::chrono::seconds> LeaseBreakTime();

// The silence limit: the scan time-out, an open's documented wait, and a second less than
// the kernel's lease-break time, so that the marks go before the kernel gives a silent
// client's lease away; never less than a second, the least silence that counts on a loaded
// machine.
inline constexpr std::chrono::milliseconds kLeastSilence{1000};
std::chrono::milliseconds SilenceLimit(std::chrono::milliseconds scanTimeout,
                                       std::optional<std::chrono::seconds> leaseBreak);
// Whether a clean mark may stand at that lease-break time: whatever the scan time-out, the
// silence limit stays below it (the lease-break time is 2 s or more). Otherwise no mark is
// set, and those that stand are flushed: a file is judged at every open.
bool MarksMayStand(std::optional<std::chrono::seconds> leaseBreak);

}  // namespace fsprotocol
