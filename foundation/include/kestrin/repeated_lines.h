// Log lines about what happens again and again (one user's refused requests, one file's
// detections), so that a flood of them costs a line a minute rather than a line each. The
// first occurrence of each key is written at once; later ones within the interval are only
// counted, and once the interval has passed the latest of them is written with the count of
// those left unsaid: "Request 16 refused: uid 65534 is not an administrator (4999 more since
// 12:00:01)". A key that stays quiet for an interval is forgotten: its next occurrence is
// written at once again.
//
// Memory: at most Options::keys keys are remembered; a new key beyond that pushes out the
// key written longest ago (its count, if any, is written first).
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
#include <vector>

namespace Kestrin {

class RepeatedLines {
  public:
    using Sink = std::function<void(std::string_view)>;
    using Clock = std::chrono::steady_clock;

    struct Options {
        // At most one line (or group of lines) of a key per interval.
        std::chrono::milliseconds interval = std::chrono::minutes(1);
        // Keys remembered at once.
        size_t keys = 4096;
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
    // Writes every count now, whether its interval has passed or not (a stop).
    void Flush();
    // Writes the counts whose interval has passed by the clock.
    void WriteDue();

  private:
    struct Entry {
        Clock::time_point written;                       // its last line, or count
        std::chrono::system_clock::time_point writtenAt;  // the same, as shown
        uint64_t unsaid = 0;
        std::vector<std::string> latest;  // the lines of the latest occurrence left unsaid
    };

    // Under the lock: the entry's count as lines (nothing when it has none), the entry
    // marked written now.
    void TakeCount(Entry& entry, Clock::time_point now, std::vector<std::string>& out);
    void TakeDue(Clock::time_point now, bool all, std::vector<std::string>& out);
    void Write(const std::vector<std::string>& lines) const;
    void Run();

    const Sink sink_;
    const Options options_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::unordered_map<std::string, Entry> entries_;  // guarded by lock_
    bool stopping_ = false;                           // guarded by lock_
    std::thread thread_;                              // started under lock_ at the first count
};

}  // namespace Kestrin
