#include "velnor/verdictfiles/verdict_record.h"

#include "velnor/verdictfiles/file_time.h"
#include "velnor/verdictfiles/table_file.h"

namespace Velnor::VerdictFiles {

int32_t StampOf(int64_t fileTime) {
    // Truncated toward zero, as the stamp always was: one day after 1970 gives -86400.
    return static_cast<int32_t>(-((fileTime - FileTimeOf(timespec{})) / 10000000));
}

VerdictRecordHead VerdictRecordHead::Decode(std::span<const uint8_t> record) {
    if (record.size() < kHeadSize) return {};
    return {static_cast<CachedVerdictCode>(record[kCodeOffset]),
            static_cast<int32_t>(TableFile::GetLittleEndian(&record[kStampOffset], 4))};
}

void VerdictRecordHead::EncodeInto(std::span<uint8_t> record) const {
    if (record.size() < kHeadSize) return;
    record[kCodeOffset] = static_cast<uint8_t>(code);
    PutStamp(record, stamp);
}

void VerdictRecordHead::PutStamp(std::span<uint8_t> record, int32_t stamp) {
    if (record.size() < kHeadSize) return;
    TableFile::PutLittleEndian(&record[kStampOffset], static_cast<uint32_t>(stamp), 4);
}

}  // namespace Velnor::VerdictFiles
