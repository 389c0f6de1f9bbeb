// Log lines about what happens again and again (one user's refused requests, one file's
// detections), so that a flood of them costs a line a minute rather than a line each. The
// first occurrence of each key is written at once; later ones within the interval are only
// counted, and once the interval has passed the latest of them is written with the count of
// those left unsaid: "Request 16 refused: uid 65534 is not an administrator (4999 more since
// 12:00:01)". A key that stays quiet for an interval is forgotten: its next occurrence is
// written at once again.
//
// Budgets: an occurrence may also be counted against a budget (one user's, say), which lets
// Options::budget writings (an occurrence's lines, or a key's count) through per interval;
// beyond them, whatever the budget's keys say is only counted, and once the interval has
// passed one line tells how much was left unsaid, about how many paths: "Detections in
// files of uid 65534: 2980 more lines about 1490 paths since 12:00:01". So a flood of new
// keys (a user's test files at new paths) costs a few lines a minute too, and only its own
// budget: the lines of other budgets are written whole.
//
// Memory: at most Options::keys keys and as many budgets are remembered; a new one beyond
// that pushes out the one written longest ago (its count, if any, is written first). The
// budgets together count at most 16 times Options::keys paths; a budget's line past that
// says "or more".
//
// Threads: Note and Flush from any thread. The sink is called without the object's lock, on
// the caller's thread (lines written at once, counts a Note pushes out) or on the object's
// own thread, which it starts at the first count and which writes each count when its
// interval has passed. The sink must not call back into the object. Failure: what the sink
// throws is dropped (a line that cannot be written must not stop the next).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Kestrin {

class RepeatedLines {
  public:
    using Sink = std::function<void(std::string_view)>;
    using Clock = std::chrono::steady_clock;

    struct Options {
        // At most one line (or group of lines) of a key per interval.
        std::chrono::milliseconds interval = std::chrono::minutes(1);
        // Keys remembered at once (and budgets).
        size_t keys = 4096;
        // Writings a budget lets through per interval.
        size_t budget = 10;
        // The time the intervals are measured in; a test's own clock (counts then come by
        // WriteDue, since the object's thread waits in real time).
        std::function<Clock::time_point()> clock = [] { return Clock::now(); };
    };

    RepeatedLines(Sink sink, Options options);
    // Writes the counts still unsaid, then ends the thread.
    ~RepeatedLines();
    RepeatedLines(const RepeatedLines&) = delete;
    RepeatedLines& operator=(const RepeatedLines&) = delete;

    // One occurrence of `key`, told by `lines` (written in order, as one): written now and
    // true when the key had no line within the interval, else counted and false.
    bool Note(const std::string& key, std::vector<std::string> lines);
    bool Note(const std::string& key, std::string line) {
        return Note(key, std::vector<std::string>{std::move(line)});
    }
    // Whose budget an occurrence is counted against, and the path it is about (counted once
    // in the budget's line). The budget's name begins its line: "<budget>: N more lines
    // about M paths since 12:00:01".
    struct Share {
        std::string budget;
        std::string path;
    };
    // The same within `share`'s budget: written now and true only when the key had no line
    // within the interval and the budget has a writing left.
    bool Note(const std::string& key, std::vector<std::string> lines, const Share& share);
    // An occurrence that is never folded into a key's count (each is its own: a quarantined
    // file, say), within `share`'s budget alone.
    bool Note(std::vector<std::string> lines, const Share& share);
    // Writes every count now, whether its interval has passed or not (a stop).
    void Flush();
    // Writes the counts whose interval has passed by the clock.
    void WriteDue();

  private:
    struct Entry {
        Clock::time_point written;                       // its last line, or count
        std::chrono::system_clock::time_point writtenAt;  // the same, as shown
        uint64_t unsaid = 0;                              // occurrences left unsaid
        uint64_t unsaidLines = 0;                         // their lines
        std::vector<std::string> latest;  // the lines of the latest occurrence left unsaid
        Share share;                      // its budget (none: empty) and path
    };
    struct Budget {
        Clock::time_point began;  // its interval
        size_t spent = 0;         // writings within it
        uint64_t unsaid = 0;      // lines left unsaid
        std::chrono::system_clock::time_point unsaidSince;
        std::unordered_set<size_t> paths;  // hashes of the paths left unsaid
        bool morePaths = false;            // some beyond the bound were not counted
    };

    // Under the lock: whether a writing of `share`'s budget goes now (then spent); else the
    // budget counts `lines` lines about the share's path. No budget: always.
    bool Admit(const Share& share, uint64_t lines, Clock::time_point now,
               std::vector<std::string>& out);
    // The budget, its interval begun anew (what it left unsaid told first) once passed.
    Budget& BudgetOf(const std::string& name, Clock::time_point now, std::vector<std::string>& out);
    void TakeBudgetLine(const std::string& name, Budget& budget, std::vector<std::string>& out);
    // The entry's count as lines (nothing when it has none), the entry marked written now;
    // false when its budget took the count instead (the entry is then to be forgotten).
    bool TakeCount(Entry& entry, Clock::time_point now, std::vector<std::string>& out);
    void TakeDue(Clock::time_point now, bool all, std::vector<std::string>& out);
    // The thread that writes the counts, started at the first.
    void CountBegun();
    void Write(const std::vector<std::string>& lines) const;
    void Run();

    const Sink sink_;
    const Options options_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::unordered_map<std::string, Entry> entries_;   // guarded by lock_
    std::unordered_map<std::string, Budget> budgets_;  // guarded by lock_
    size_t countedPaths_ = 0;                          // of every budget; guarded by lock_
    bool stopping_ = false;                            // guarded by lock_
    std::thread thread_;                               // started under lock_ at the first count
};

}  // namespace Kestrin
