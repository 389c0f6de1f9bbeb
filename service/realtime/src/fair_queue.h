// Work to do for several users, served round robin by user: each Pop takes the oldest job
// of the next user in turn, and no user has more than its share of jobs taken and not done
// (fewer than the workers), so that one user's flood waits behind that user's own jobs and
// a slow job of one user never holds every worker from another's.
//
// One thread at a time (the caller's lock).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

namespace Velnor::Realtime {

template <class Job>
class FairQueue {
  public:
    // `share`: the most jobs of one user taken and not done at once (at least one).
    explicit FairQueue(size_t share) : cap_(share > 0 ? share : 1) {}

    void Push(uid_t user, Job job) {
        // A user's place stays while idle (made again for every job, it cost allocations
        // each time); the idle ones go once there are many.
        if (users_.size() >= kIdleUsersKept && !users_.count(user)) {
            std::erase_if(users_, [](const auto& entry) { return entry.second.taken == 0 && entry.second.waiting.empty(); });
        }
        Mine& mine = users_[user];
        // Joins the turn, unless waiting there already.
        if (mine.waiting.empty()) turns_.push_back(user);
        mine.waiting.push_back(std::move(job));
        ++size_;
    }

    // The next job a worker may take; nothing when none waits, or every user with one has
    // its share taken.
    std::optional<Job> Pop() {
        for (size_t left = turns_.size(); left > 0; --left) {
            const uid_t user = turns_.front();
            turns_.pop_front();
            Mine& mine = users_[user];
            if (mine.taken >= cap_) {
                turns_.push_back(user);
                continue;
            }
            Job job = std::move(mine.waiting.front());
            mine.waiting.pop_front();
            ++mine.taken;
            --size_;
            if (!mine.waiting.empty()) turns_.push_back(user);
            return job;
        }
        return std::nullopt;
    }

    // A job of `user` that Pop gave is done; true when a job of that user waits (it may be
    // taken now).
    bool Done(uid_t user) {
        auto it = users_.find(user);
        if (it == users_.end()) return false;
        if (it->second.taken > 0) --it->second.taken;
        return !it->second.waiting.empty();
    }

    size_t Size() const { return size_; }

  private:
    static constexpr size_t kIdleUsersKept = 256;
    struct Mine {
        std::deque<Job> waiting;
        size_t taken = 0;
    };
    const size_t cap_;
    std::unordered_map<uid_t, Mine> users_;
    std::deque<uid_t> turns_;  // the users with a job waiting, in turn
    size_t size_ = 0;
};

}  // namespace Velnor::Realtime
