// The report port's records as the service reads them: what decodes must encode back to
// the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "procguard/exec_reports.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto record = procguard::DecodeRecord(std::span<const uint8_t>(data, size));
    if (!record) return 0;
    if (record->kind == procguard::RecordKind::Exec) {
        const auto again = procguard::EncodeExec(record->exec);
        if (size != again.size() || !std::equal(again.begin(), again.end(), data)) std::abort();
    } else {
        const auto again = procguard::EncodeLost(record->lost);
        if (size != again.size() || !std::equal(again.begin(), again.end(), data)) std::abort();
    }
    return 0;
}
