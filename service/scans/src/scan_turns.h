// The order in which the scan worker's threads take scan tasks: each user's tasks wait in a
// line of their own and the users take turns, so that one user's many requests never hold
// back another's first. At most `limit` tasks run at once, and a user other than root at
// most `perUser` of them, so that the rest serve the others.
//
// Places kept for root and the service: the users other than root together run at most
// `limit` less a quarter of it (12 of 16; nothing is kept below four places), however many
// of them there are, so that root's tasks, the service's own among them (scheduled scans of
// root's, drive arrivals), always find a place at once while fewer than that quarter of
// them run; root's tasks may take every place. Users who fill their share wait for one
// another's ends, never for root's.
//
// A paused task holds no place: it gives its place up while it waits (Park), so that paused
// tasks of any number of users never keep another user's or root's task from starting, and
// takes one again, ahead of the tasks that wait to begin, before it goes on (Resume).
//
// Threads: every member from any thread.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace Velnor::Scans {

template <class Task>
class ScanTurns {
  public:
    explicit ScanTurns(size_t perUser, size_t limit = std::numeric_limits<size_t>::max())
        : perUser_(perUser == 0 ? 1 : perUser),
          limit_(limit == 0 ? 1 : limit),
          usersLimit_(limit_ - limit_ / 4) {}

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
            Leave(owner);
        }
        changed_.notify_all();
    }

    // The owner's running task waits while paused: its place goes to the others.
    void Park(uid_t owner) { Done(owner); }

    // The owner's parked task goes on: blocks until it has a place again (at once after
    // Stop), ahead of the tasks waiting to begin.
    void Resume(uid_t owner) {
        std::unique_lock hold(lock_);
        ++resuming_[owner];
        changed_.wait(hold, [&] { return stopping_ || HasRoom(owner); });
        if (--resuming_[owner] == 0) resuming_.erase(owner);
        ++running_[owner];
        ++active_;
    }

    void Stop() {
        {
            std::lock_guard hold(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
    }

  private:
    bool HasRoom(uid_t owner) {
        if (active_ >= limit_) return false;
        if (owner == 0) return true;
        if (UsersRunning() >= usersLimit_) return false;
        auto found = running_.find(owner);
        return found == running_.end() || found->second < perUser_;
    }

    // The places that users other than root hold.
    size_t UsersRunning() const {
        auto root = running_.find(0);
        return active_ - (root == running_.end() ? 0 : root->second);
    }

    void Leave(uid_t owner) {
        auto found = running_.find(owner);
        if (found != running_.end() && --found->second == 0) running_.erase(found);
        if (active_ > 0) --active_;
    }

    // The first user after the one served last (in uid order, round) with a task waiting
    // and room to run it; under the lock. A parked task that may go on comes first.
    std::optional<std::pair<uid_t, Task>> Next() {
        if (waiting_.empty()) return std::nullopt;
        for (const auto& [owner, count] : resuming_) {
            if (HasRoom(owner)) return std::nullopt;
        }
        if (active_ >= limit_) return std::nullopt;
        auto start = waiting_.upper_bound(last_);
        for (size_t seen = 0; seen < waiting_.size(); ++seen, ++start) {
            if (start == waiting_.end()) start = waiting_.begin();
            const uid_t owner = start->first;
            if (!HasRoom(owner)) continue;
            std::pair<uid_t, Task> next{owner, std::move(start->second.front())};
            start->second.pop_front();
            if (start->second.empty()) waiting_.erase(start);
            ++running_[owner];
            ++active_;
            last_ = owner;
            return next;
        }
        return std::nullopt;
    }

    const size_t perUser_;
    const size_t limit_;
    const size_t usersLimit_;  // the places of all users but root together
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<uid_t, std::deque<Task>> waiting_;  // no empty lines
    std::map<uid_t, size_t> running_;            // no zero counts
    std::map<uid_t, size_t> resuming_;           // parked tasks waiting for a place
    size_t active_ = 0;
    uid_t last_ = 0;
    bool stopping_ = false;
};

}  // namespace Velnor::Scans
