#include "velnor/reports/timing_logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <utility>

#include "platform/text.h"
#include "platform/unique_fd.h"

namespace Velnor::Reports {

TimingLogs::TimingLogs(const Seams::DataPaths& paths, std::function<bool()> on)
    : paths_(paths), on_(std::move(on)) {}

void TimingLogs::Append(const std::u16string& file, const std::string& line) const {
    if (file.empty()) return;
    platform::UniqueFd fd(::open(platform::ToUtf8(file).c_str(),
                                 O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return;
    // One write on an appending descriptor: lines of other threads never split this one.
    ssize_t written = 0;
    do {
        written = ::write(fd.Get(), line.data(), line.size());
    } while (written < 0 && errno == EINTR);
}

// Numbers are written as a default output stream writes them (six significant digits).
void TimingLogs::MailSenderChecked(std::string_view sender, double seconds) const {
    if (!On()) return;
    std::ostringstream line;
    line << seconds << " second\t" << sender << "\n";
    Append(paths_.outlookLogPath, line.str());
}

void TimingLogs::DomainChecked(std::string_view name, DateTime start, double seconds,
                               bool cached) const {
    if (!On()) return;
    std::ostringstream line;
    line << platform::ToUtf8(start.ToString()) << "\t" << seconds << " second\t"
         << (cached ? "Cached\t" : "") << name << "\n";
    Append(paths_.netFilterLogPath, line.str());
}

void TimingLogs::FileScanned(std::u16string_view path, DateTime start, double seconds,
                             int64_t size, uint32_t processId) const {
    if (!On()) return;
    const double perSecond = seconds > 0 ? static_cast<double>(size) / seconds / 1048576.0 : 0.0;
    std::ostringstream line;
    line << platform::ToUtf8(start.ToString()) << "\t" << seconds << " second\t" << perSecond
         << " MB/s\t\t" << processId << "\t" << platform::ToUtf8(std::u16string(path)) << "\n";
    Append(paths_.realTimeScanLogPath, line.str());
}

}  // namespace Velnor::Reports
