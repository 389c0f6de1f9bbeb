// A small fixed set of threads for the engine's short asynchronous checks (URL lookups):
// a check costs microseconds, a thread of its own costs far more to make and end.
//
// Threads are made on the first Submit, at most `threads` of them; tasks run in arrival
// order. Destruction runs every task already submitted and joins the threads, so a task
// may use whatever outlives the pool. Submit is thread-safe; it throws std::system_error
// when not even one thread can be made (the task is then not queued).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Umbrane::detail {

class LookupPool {
  public:
    explicit LookupPool(size_t threads);
    ~LookupPool();
    LookupPool(const LookupPool&) = delete;
    LookupPool& operator=(const LookupPool&) = delete;

    void Submit(std::function<void()> task);

  private:
    void Run();

    const size_t limit_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace Umbrane::detail
