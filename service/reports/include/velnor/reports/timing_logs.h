// The service's three timing logs, plain-text files in its data folder that say how long
// each check took, for whoever tunes the service: VelnorOutlookLog (mail-sender checks),
// VelnorNetFilterLog (the web filter's domain verdicts) and VelnorRealTimeScanLog (on-access
// file scans). They are written only while the setting "realTimeScanLogActive" is on; while
// it is off no file is made. The line formats are in docs/scan-settings.md.
//
// Each line is appended with one write on a file opened for appending (0600, never through
// a symbolic link) and closed again; a file that cannot be opened or written gets nothing
// and the check goes on.
//
// Threads: every member from any thread at once; a line is never split by another's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "velnor/date_time.h"
#include "velnor/seams/service_site.h"

namespace Velnor::Reports {

class TimingLogs {
  public:
    // paths: the host's data paths (filled in at start-up, read at each line); on: the
    // setting, asked before each line (empty: off).
    TimingLogs(const Seams::DataPaths& paths, std::function<bool()> on);

    bool On() const { return on_ && on_(); }

    // The moment a check begins, for the lines that name it.
    static DateTime Now() { return DateTime::UtcNow(); }

    // A mail sender's verdict took `seconds`.
    void MailSenderChecked(std::string_view sender, double seconds) const;
    // A name's verdict, begun at `start`, took `seconds`; cached: it came from the cache.
    void DomainChecked(std::string_view name, DateTime start, double seconds, bool cached) const;
    // An on-access scan of `path` for process `processId`, begun at `start`, took `seconds`
    // over `size` bytes.
    void FileScanned(std::u16string_view path, DateTime start, double seconds, int64_t size,
                     uint32_t processId) const;

  private:
    void Append(const std::u16string& file, const std::string& line) const;

    const Seams::DataPaths& paths_;
    std::function<bool()> on_;
};

}  // namespace Velnor::Reports
