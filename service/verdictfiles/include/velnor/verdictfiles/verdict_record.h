// What every verdict-cache record starts with (docs/verdict-cache-files.md): the one-byte
// code of its verdict and the 4-byte stamp of its last change. The hash cache's record is
// this head alone (5 bytes); the domain cache's (17) and the scan cache's (41) add their own
// fields after it. The table restamps a record whenever one of its fields changes
// (cache_table.h).
//
// Pure; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace Velnor::Protection {

// The verdict a record holds.
enum class CachedVerdictCode : uint8_t {
    None = 0,              // no record
    ScannedNoVerdict = 1,  // scanned without a verdict (never stored)
    BeingScanned = 2,      // a scan has started (memory only)
    Clean = 3,
    Infected = 4,
    AwaitingCloud = 5,     // waiting for a cloud answer
    Trusted = 6,
};

// Where the head's fields lie in every record.
inline constexpr size_t kCodeOffset = 0;
inline constexpr size_t kStampOffset = 1;

// The record stamp: minus the whole seconds since 1970-01-01 UTC at fileTime.
int32_t StampOf(int64_t fileTime);

struct VerdictRecordHead {
    CachedVerdictCode code = CachedVerdictCode::None;
    int32_t stamp = 0;  // minus the seconds since 1970 of the record's last change

    static constexpr size_t kSize = 5;
    // The head as a record of its own.
    std::array<uint8_t, kSize> Encode() const;
    // The head of a record (its first kSize bytes; a shorter span reads as no record).
    static VerdictRecordHead Decode(std::span<const uint8_t> record);
    // Writes the head into the first kSize bytes of a longer record.
    void EncodeInto(std::span<uint8_t> record) const;
    // Writes the stamp alone, as the table does when it restamps a changed record.
    static void PutStamp(std::span<uint8_t> record, int32_t stamp);
};

}  // namespace Velnor::Protection
