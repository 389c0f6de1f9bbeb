// Slows down password guessing per user: each failed check of a user makes that user's next
// check wait longer (doubling from 250 ms up to 8 s), checks of one user take turns, and a
// success clears the user's record. Other users are never delayed. Any thread.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace Velnor::Requests {

class GuessDelay {
  public:
    using Clock = std::chrono::steady_clock;

    explicit GuessDelay(std::chrono::milliseconds first = std::chrono::milliseconds(250),
                        std::chrono::milliseconds longest = std::chrono::milliseconds(8000))
        : first_(first), longest_(longest) {}

    // Runs check (true: the password was right) in the user's turn and returns its result.
    bool Check(uid_t uid, const std::function<bool()>& check) {
        Clock::time_point turn;
        {
            std::lock_guard hold(lock_);
            Record& record = records_[uid];
            turn = std::max(Clock::now(), record.next);
            // Reserved now, so that parallel guesses of the user queue behind this one.
            record.next = turn + record.delay;
        }
        // Bounded by the longest delay times the user's queued guesses: only that user waits.
        std::this_thread::sleep_until(turn);
        const bool right = check();
        std::lock_guard hold(lock_);
        Record& record = records_[uid];
        if (right) {
            records_.erase(uid);
        } else {
            record.delay = record.delay.count() == 0 ? first_ : std::min(record.delay * 2, longest_);
            record.next = std::max(record.next, Clock::now() + record.delay);
        }
        return right;
    }
  private:
    struct Record {
        Clock::time_point next{};
        std::chrono::milliseconds delay{0};
    };
    const std::chrono::milliseconds first_;
    const std::chrono::milliseconds longest_;
    std::mutex lock_;
    std::map<uid_t, Record> records_;
};

}  // namespace Velnor::Requests
