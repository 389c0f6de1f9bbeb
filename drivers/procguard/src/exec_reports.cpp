#include "procguard/exec_reports.h"

#include "platform/driver_daemon.h"
#include "platform/little_endian.h"

namespace procguard {
using platform::drivers::GetLe32;
using platform::drivers::GetLe64;
using platform::drivers::PutLe32;
using platform::drivers::PutLe64;

std::string ReportPortPath() {
    return platform::drivers::DriverFolder() + "/" + kDaemonName + ".exec";
}

std::array<uint8_t, kExecRecordSize> EncodeExec(const ExecReport& report) {
    std::array<uint8_t, kExecRecordSize> out{};
    PutLe32(&out[0], uint32_t(RecordKind::Exec));
    PutLe32(&out[4], report.reasons);
    PutLe32(&out[8], report.processId);
    PutLe32(&out[12], report.userId);
    PutLe64(&out[16], report.startTime);
    PutLe32(&out[24], report.deviceMajor);
    PutLe32(&out[28], report.deviceMinor);
    PutLe64(&out[32], report.inode);
    return out;
}

std::array<uint8_t, kLostRecordSize> EncodeLost(const ReportsLost& lost) {
    std::array<uint8_t, kLostRecordSize> out{};
    PutLe32(&out[0], uint32_t(RecordKind::Lost));
    PutLe64(&out[8], lost.bufferFull);
    PutLe64(&out[16], lost.notRead);
    return out;
}

std::optional<PortRecord> DecodeRecord(std::span<const uint8_t> bytes) {
    if (bytes.size() < 8) return std::nullopt;
    PortRecord record;
    switch (GetLe32(&bytes[0])) {
        case uint32_t(RecordKind::Exec):
            if (bytes.size() != kExecRecordSize) return std::nullopt;
            record.kind = RecordKind::Exec;
            record.exec.reasons = GetLe32(&bytes[4]);
            record.exec.processId = GetLe32(&bytes[8]);
            record.exec.userId = GetLe32(&bytes[12]);
            record.exec.startTime = GetLe64(&bytes[16]);
            record.exec.deviceMajor = GetLe32(&bytes[24]);
            record.exec.deviceMinor = GetLe32(&bytes[28]);
            record.exec.inode = GetLe64(&bytes[32]);
            if (record.exec.reasons == 0 || record.exec.processId == 0) return std::nullopt;
            return record;
        case uint32_t(RecordKind::Lost):
            if (bytes.size() != kLostRecordSize || GetLe32(&bytes[4]) != 0) return std::nullopt;
            record.kind = RecordKind::Lost;
            record.lost.bufferFull = GetLe64(&bytes[8]);
            record.lost.notRead = GetLe64(&bytes[16]);
            return record;
        default:
            return std::nullopt;
    }
}

}  // namespace procguard
