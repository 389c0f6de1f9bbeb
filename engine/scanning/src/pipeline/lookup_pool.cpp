#include "pipeline/lookup_pool.h"

#include <algorithm>
#include <system_error>

namespace Umbrane::detail {

LookupPool::LookupPool(size_t threads) : limit_(std::max<size_t>(1, threads)) {}

LookupPool::~LookupPool() {
    {
        std::lock_guard hold(lock_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void LookupPool::Submit(std::function<void()> task) {
    std::unique_lock hold(lock_);
    // A new thread only when none waits and the set is not full: a burst of checks grows
    // the set up to its bound, a steady trickle keeps one or two.
    if (idle_ == 0 && threads_.size() < limit_) {
        try {
            threads_.emplace_back([this] { Run(); });
        } catch (const std::system_error&) {
            if (threads_.empty()) throw;  // nothing would ever run the task
        }
    }
    tasks_.push_back(std::move(task));
    hold.unlock();
    ready_.notify_one();
}

void LookupPool::Run() {
    std::unique_lock hold(lock_);
    for (;;) {
        ++idle_;
        ready_.wait(hold, [&] { return stopping_ || !tasks_.empty(); });
        --idle_;
        if (tasks_.empty()) return;  // stopping, and every task has run
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        hold.unlock();
        task();
        task = nullptr;  // what it holds goes before the lock is taken again
        hold.lock();
    }
}

}  // namespace Umbrane::detail
