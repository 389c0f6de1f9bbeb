// The judge's engine stage: one scan of an opened file, and what is read from its result.
//
// The engine reads the descriptor the caller opened and checked, never the file's name
// (opening it again, even by its /proc name, would be one more open for the file filter to
// answer while the first waits, and only this service can answer it): a real-time scan reads
// a file the engine would read whole anyway into memory, and has a larger one scanned on a
// thread of the engine's (ScanOpenFileAsync) with a bounded wait; an on-demand scan has the
// engine read the descriptor on the calling thread (ScanOpenFile).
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
    Descriptor,  // the engine reads the descriptor; any size, no bound (on demand)
    Bounded,     // small files from memory, others on an engine thread, bounded wait (real-time)
};

// The engine's result for the file open on fd of `size` bytes, shown as `displayName` (read
// only where the engine takes the descriptor with a name); null when the engine gave none
// within `wait`, or cannot read a descriptor (no IUmbrane2) for a file not read whole.
platform::com::ComPtr<Umbrane::IFileScanResult> ScanWithEngine(Umbrane::IUmbrane& engine, int fd,
                                                               uint64_t size,
                                                               const FileName& displayName,
                                                               uint32_t flags, EngineRead read,
                                                               std::chrono::milliseconds wait);

// The threat name of a result ("ERROR" when the signature has no readable name, empty when
// nothing matched).
std::u16string ThreatNameOf(Umbrane::IFileScanResult& result);

// The infected leaves of an archive's result tree, named from `outerName` (the file's name)
// down through the members.
std::vector<InnerDetection> InfectedMembers(Umbrane::IFileScanResult& result,
                                            const std::u16string& outerName);

}  // namespace Velnor::Judging
