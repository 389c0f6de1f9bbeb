// The scan-log detail row of one infected file, as every scan road records it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "ipc/messages.h"
#include "kestrin/guid.h"

namespace Velnor::Judging {

inline ScanLogDetail InfectedFileRow(int64_t taskId, const std::u16string& path,
                                     const std::u16string& threat, int32_t action,
                                     const std::u16string& quarantineId, const std::u16string& md5,
                                     int64_t size, int32_t engineStatus) {
    ScanLogDetail row;
    row.UniqueId = Kestrin::Guid::NewGuidString();
    row.FileName = path;
    row.MalwareName = threat;
    row.TaskId = taskId;
    row.CreationTime = static_cast<int64_t>(std::time(nullptr));
    row.Action = action;
    row.QuarantineId = quarantineId;
    row.Fingerprint = md5;
    row.Size = size;
    row.ScanResultCode = engineStatus;
    row.ScanResult = 2;  // infected
    return row;
}

}  // namespace Velnor::Judging
