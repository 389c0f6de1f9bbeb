// The record of real-time detections: the service log's lines and the scan-log detail row of
// each, under the real-time log, whose infected count each one raises.
//
// A file detected again and again (touched and opened in a loop, say) must not fill the log
// or the database: a detection of one content at one path, found the same way (its open
// refused, say), under one threat and with one outcome, that comes within the minute of the
// last line about it is folded in. Its row is
// the last row's, which takes its time (one row with the latest time while the repeats go
// on); its lines are counted and written a minute later as the latest lines with their
// count (kestrin/repeated_lines.h). A quarantined file is never folded: each item is its
// own record. Each user's real-time rows (the detected file's owner's) are kept within the
// user's bound, the setting scanLogsPerUser: the oldest go, and never another user's.
//
// A flood of detections at new paths is no repeat, so the lines of each owner's files are
// also held to a budget a minute: the first ten writings (a detection's lines, a count, a
// line of what was done later) of the minute are written, the rest counted and told in one
// line once the minute has passed ("Detections in files of uid 65534: 2980 more lines about
// 1490 paths since 12:00:01"). One user's flood thus leaves root's and every other user's
// detections written whole. The lines of the programs a user started (and the process guard
// reported) have a budget of their own, that user's: "Detections in programs started by uid
// 65534: ...".
//
// Threads: Record from any thread; the records are made one at a time. Failure: a row that
// cannot be written is logged ("The real-time detection was not recorded: ..."), never
// thrown.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ipc/messages.h"
#include "kestrin/repeated_lines.h"
#include "velnor/database/service_database.h"
#include "velnor/threats/threat_actions.h"

namespace Velnor::Threats {

class DetectionRecords {
  public:
    // keepPerUser: the real-time rows kept of one user, read at each new row.
    DetectionRecords(Database::ServiceDatabase& database, std::function<void(std::string_view)> log,
                     std::function<int32_t()> keepPerUser);

    // Records one detection of a file `owner` owns, found as `occasion` says ("open
    // refused"; empty for the other roads): `lines` (how it was found, then what was done,
    // in order) and `row`, under the real-time log, after `taken`.
    void Record(const ScanLogDetail& row, uint32_t owner, ActionTaken taken,
                std::string_view occasion, std::vector<std::string> lines);
    // A line about what was done later to a detected file of `owner`'s at `path` (its
    // deletion, the processes ended), within the owner's budget; its repeats are folded.
    void Later(uint32_t owner, const std::u16string& path, std::string_view line);
    // A line about a detection in a program `user` started from `path`, within the budget
    // of that user's started programs; its repeats are folded.
    void LogStartedProgram(uint32_t user, const std::u16string& path, std::string_view line);

  private:
    using Clock = std::chrono::steady_clock;
    // The row a folded detection renews, and when its key last came.
    struct Kept {
        int64_t rowId = 0;
        Clock::time_point seen;
    };

    static Kestrin::RepeatedLines::Share ShareOf(uint32_t owner, const std::u16string& path);
    // One line, folded with its repeats (by path and text) within `share`'s budget.
    void Fold(const Kestrin::RepeatedLines::Share& share, std::string_view line);
    void Store(const ScanLogDetail& row, uint32_t owner, const std::string& key, bool fold,
               const Kestrin::RepeatedLines::Share& share);
    void Forget(Clock::time_point now);

    Database::ServiceDatabase& database_;
    const std::function<void(std::string_view)> log_;
    const std::function<int32_t()> keepPerUser_;
    std::mutex lock_;  // one record at a time: the decision, the row and the count together
    std::unordered_map<std::string, Kept> rows_;  // guarded by lock_
    // Last, so gone first: the counts it writes as it goes reach the log.
    Kestrin::RepeatedLines lines_;
};

}  // namespace Velnor::Threats
