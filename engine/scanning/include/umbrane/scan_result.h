// The verdict record of every scan: what a file, a memory block or an archive member was
// found to be, with the signature that decided it, the results of its members and the
// content's MD5 text, and the codes results carry. The scan flags are the engine
// interface's (Umbrane::ScanFlags).
//
// A result is a plain value: built by the scan pipeline, copied freely, read from any
// thread once built. The signature it names is immutable and shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "umbrane/scanning.h"

namespace Umbrane::Data {
class Signature;
}

namespace Umbrane {

// The verdict levels.
enum ScanStatus : int32_t {
    kNotScanned = 0,  // the content could not be read
    kClean = 1,
    kInfected = 2,    // a database record or a known-threat rule
    kSuspicious = 3,  // a heuristic rule
    kTrusted = 4,     // the content is listed as known good
};

// The category of a detected file type.
enum class FileKind : int32_t {
    None = 0,
    Other = 1,
    Executable = 2,
    Document = 3,
    Archive = 4,
    Image = 5,
    MediaContainer = 7,
    Mail = 8,
};

// The kind of a file-type id (0 when nothing was detected).
FileKind FileKindOf(int32_t typeId) noexcept;

struct ScanResult {
    std::u16string path;  // display path: the file, the member path, empty for memory
    uint64_t size = 0;
    FileKind kind = FileKind::None;
    int32_t level = kNotScanned;                       // the result's own level; see Level()
    std::shared_ptr<const Data::Signature> signature;  // what caused level 2 or 3
    std::vector<ScanResult> innerResults;              // one per archive member
    std::string md5Text;  // 32 upper-case hex digits, or empty when not computed
    // Why a level-0 result has no verdict when the scan itself failed (a database read
    // error, a file that changed while it was read); empty otherwise.
    std::string error;
    // Why an archive's inner results do not cover all of its members (a bound reached, a
    // member refused or failed), or why another content was not wholly judged (its section
    // table names more than is looked up); empty for a whole extraction and a whole judgement.
    std::string incomplete;

    // The effective level: the own level without inner results, else their aggregate.
    int32_t Level() const noexcept;
    // Level 2 or 3.
    bool IsDetection() const noexcept;

    // 1 for no results; 2 when any is 2; else 3 when any is 3; else 0 when all are 0;
    // else 1 (trusted members count as clean).
    static int32_t AggregateLevel(const std::vector<ScanResult>& results) noexcept;

    // Replaces every field by other's: in a chain of steps the last result is the result.
    void Merge(ScanResult&& other);
};

}  // namespace Umbrane
