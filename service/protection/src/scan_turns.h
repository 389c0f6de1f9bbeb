// The order in which the scan worker's threads take scan tasks: each user's tasks wait in a
// line of their own and the users take turns, so that one user's many requests never hold
// back another's first. A user other than root runs at most `perUser` tasks at once (a
// paused task counts: it holds its thread), so that the threads left serve the others;
// root's tasks, the service's own among them, wait only for a free thread.
//
// Threads: every member from any thread.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace Velnor::Protection {

template <class Task>
class ScanTurns {
  public:
    explicit ScanTurns(size_t perUser) : perUser_(perUser == 0 ? 1 : perUser) {}

    void Push(uid_t owner, Task task) {
        {
            std::lock_guard hold(lock_);
            waiting_[owner].push_back(std::move(task));
        }
        changed_.notify_all();
    }

    // Blocks until a task may start and hands it out, counted as running for its owner
    // until Done; nothing once stopped with no task left to hand out. Tasks queued before
    // the stop are still handed out.
    std::optional<std::pair<uid_t, Task>> Take() {
        std::unique_lock hold(lock_);
        for (;;) {
            if (auto next = Next()) return next;
            if (stopping_ && waiting_.empty()) return std::nullopt;
            changed_.wait(hold);
        }
    }

    // The owner's task handed out by Take has ended.
    void Done(uid_t owner) {
        {
            std::lock_guard hold(lock_);
            auto found = running_.find(owner);
            if (found != running_.end() && --found->second == 0) running_.erase(found);
        }
        changed_.notify_all();
    }

    void Stop() {
        {
            std::lock_guard hold(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
    }

  private:
    // The first user after the one served last (in uid order, round) with a task waiting
    // and room to run it; under the lock.
    std::optional<std::pair<uid_t, Task>> Next() {
        if (waiting_.empty()) return std::nullopt;
        auto start = waiting_.upper_bound(last_);
        for (size_t seen = 0; seen < waiting_.size(); ++seen, ++start) {
            if (start == waiting_.end()) start = waiting_.begin();
            const uid_t owner = start->first;
            size_t& running = running_[owner];
            if (owner != 0 && running >= perUser_) continue;
            std::pair<uid_t, Task> next{owner, std::move(start->second.front())};
            start->second.pop_front();
            if (start->second.empty()) waiting_.erase(start);
            ++running;
            last_ = owner;
            return next;
        }
        return std::nullopt;
    }

    const size_t perUser_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<uid_t, std::deque<Task>> waiting_;  // no empty lines
    std::map<uid_t, size_t> running_;
    uid_t last_ = 0;
    bool stopping_ = false;
};

}  // namespace Velnor::Protection
