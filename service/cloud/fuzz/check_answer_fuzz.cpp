// The update server's check answer, as the service reads it, and the decision drawn from it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velnor/cloud/update_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto answer = Velnor::Cloud::ParseCheckAnswer(body);
    if (!answer) return 0;
    if (answer->databaseVersions.size() > Velnor::Cloud::kMaxDatabaseVersions) __builtin_trap();
    for (int64_t version : answer->databaseVersions)
        if (version < 1 || version > INT32_MAX) __builtin_trap();
    for (int32_t gms : {0, 9, INT32_MAX}) (void)Velnor::Cloud::Decide(*answer, gms);
    return 0;
}
