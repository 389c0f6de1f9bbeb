#include "velnor/verdictfiles/cache_table.h"

#include <time.h>

#include "kestrin/guid.h"
#include "platform/event_log.h"
#include "platform/text.h"

namespace Velnor::VerdictFiles {

namespace {
constexpr int64_t kFileTimeOf1970 = 116444736000000000;
}

int64_t FileTimeOf(const timespec& time) {
    return kFileTimeOf1970 + int64_t{time.tv_sec} * 10000000 + time.tv_nsec / 100;
}

int64_t SystemFileTime() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return FileTimeOf(now);
}

std::string GetTableFileName(const std::string& folder, const GUID& guid) {
    std::string name = platform::ToUtf8(Kestrin::Guid::ToString(guid)) + ".vxc";
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

void LogCacheProblem(const std::string& text) {
    platform::eventlog::Write("VelnorService", platform::eventlog::Level::Warning, text);
}

}  // namespace Velnor::VerdictFiles
