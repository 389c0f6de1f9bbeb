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
// own record.
//
// A detection is counted against the user whose open or write found it (the one refused,
// say), or the detected file's owner where that user is not known (Whose): each user's
// real-time rows are kept within its bound, the setting scanLogsPerUser (the oldest go, and
// never another user's), and a flood of detections at new paths, which is no repeat, is held
// to its budget a minute: the first ten writings (a detection's lines, a count, a line of
// what was done later) of the minute are written, the rest counted and told in one line once
// the minute has passed, naming whose they were ("Detections in files opened by uid 65534:
// 2980 more lines about 1490 paths since 12:00:01"; "files written by uid U", or "files of
// uid U" for the owner's). A user's flood of its own files thus leaves root's refused open of
// one of them, and every other user's, written whole and kept. The lines of the programs a
// user started (and the process guard reported) have a budget of their own, that user's:
// "Detections in programs started by uid 65534: ...".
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
#include "velnor/threats/real_time_detections.h"
#include "velnor/threats/threat_actions.h"

namespace Velnor::Threats {

class DetectionRecords {
  public:
    // keepPerUser: the real-time rows kept of one user, read at each new row.
    DetectionRecords(Database::ServiceDatabase& database, std::function<void(std::string_view)> log,
                     std::function<int32_t()> keepPerUser);

    // Whose a detection is: the user it is counted against, the name of that user's budget,
    // and the detected file's owner.
    struct Whose {
        uint32_t counted = 0;
        std::string budget;
        uint32_t fileOwner = 0;
    };
    // The finder's, when known; else the file's owner's.
    static Whose WhoseOf(uint32_t fileOwner, const std::optional<Finder>& finder);

    // Records one detection, `whose`, found as `occasion` says ("open refused"; empty for the
    // other roads): `lines` (how it was found, then what was done, in order) and `row`,
    // under the real-time log, after `taken`.
    void Record(const ScanLogDetail& row, const Whose& whose, ActionTaken taken,
                std::string_view occasion, std::vector<std::string> lines);
    // A line about what was done later to a detected file at `path` (its deletion, the
    // processes ended), within the budget of the detection's user; its repeats are folded.
    void Later(const Whose& whose, const std::u16string& path, std::string_view line);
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

    // One line, folded with its repeats (by path, text and budget) within `share`'s budget.
    void Fold(const Kestrin::RepeatedLines::Share& share, std::string_view line);
    void Store(const ScanLogDetail& row, const Whose& whose, const std::string& key, bool fold,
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
