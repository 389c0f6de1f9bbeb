#include "gui/pages/list_helpers.h"

#include <ctime>

namespace Velnor::Gui {

QString FormatFileSize(int64_t bytes) {
    const double value = static_cast<double>(bytes);
    constexpr int64_t kKilo = int64_t{1} << 10;
    if (bytes >= (int64_t{1} << 40)) return QString::asprintf("%.2f TB", value / double(int64_t{1} << 40));
    if (bytes >= (int64_t{1} << 30)) return QString::asprintf("%.2f GB", value / double(int64_t{1} << 30));
    if (bytes >= (int64_t{1} << 20)) return QString::asprintf("%.2f MB", value / double(int64_t{1} << 20));
    if (bytes < kKilo) return QString::asprintf("%lld Bayt", static_cast<long long>(bytes));
    return QString::asprintf("%.2f KB", value / double(kKilo));
}

QString FormatRecordTime(int64_t seconds) {
    if (seconds == 0) return {};
    return FormatLocalTime(seconds, "%d.%m.%Y %H:%M:%S");
}

QString FormatLocalTime(int64_t seconds, const char* format) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (!localtime_r(&t, &local)) return {};
    char buffer[64];
    const size_t n = std::strftime(buffer, sizeof buffer, format, &local);
    return QString::fromUtf8(buffer, static_cast<qsizetype>(n));
}

}  // namespace Velnor::Gui
