// The judge's engine stage: one scan of an opened file, and what is read from its result.
//
// The engine reads the descriptor the caller opened and checked, never the file's name
// (opening it again, even by its /proc name, would be one more open for the file filter to
// answer while the first waits, and only this service can answer it). A real-time scan of a
// file larger than 64 KiB runs on a thread of the engine's (ScanOpenFileAsync) within its
// bounds (ScanBounds): at its deadline it is stopped (the task's Cancel), what it found by
// then being its result, and the wait for it ends at its give-up time or stop; so a scan whose
// work an attacker's content makes long holds the judging thread no longer than its bounds,
// whatever the engine does. A smaller file, whose bytes bound the engine's work to a small
// fraction of a second, is scanned from memory on the judging thread (a thread of the engine's
// would cost more than its scan). An on-demand scan has the engine read the descriptor on the
// calling thread (ScanOpenFile).
//
// Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/com_ptr.h"
#include "umbrane/scanning.h"
#include "velnor/judging/file_judge.h"

namespace Velnor::Judging {

enum class EngineRead {
    Descriptor,  // on the calling thread; any size, no bound (on demand)
    Bounded,     // small files in place, others on an engine thread within the bounds and `wait`
                 // (real-time, process images)
};

// The engine's result for the file open on fd of `size` bytes, shown as `displayName` (read
// only for a Descriptor scan: a bounded one is named nothing, since nothing real time reads
// of its result names the file); null when the engine gave none within `wait` and the
// bounds, or cannot read a descriptor (no IUmbrane2) for a file not scanned in place.
platform::com::ComPtr<Umbrane::IFileScanResult> ScanWithEngine(Umbrane::IUmbrane& engine, int fd,
                                                               uint64_t size,
                                                               const FileName& displayName,
                                                               uint32_t flags, EngineRead read,
                                                               std::chrono::milliseconds wait,
                                                               const ScanBounds& bounds);

// The threat name of a result ("ERROR" when the signature has no readable name, empty when
// nothing matched).
std::u16string ThreatNameOf(Umbrane::IFileScanResult& result);

// The infected leaves of an archive's result tree, named from `outerName` (the file's name)
// down through the members.
std::vector<InnerDetection> InfectedMembers(Umbrane::IFileScanResult& result,
                                            const std::u16string& outerName);

}  // namespace Velnor::Judging
