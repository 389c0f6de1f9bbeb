// A component's serial queue of jobs: one worker thread of the foundation's task queue that
// runs the jobs one at a time in the order they were pushed. Its end runs the jobs still
// queued, then joins the thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "kestrin/concurrency/task_queue.h"

namespace Velnor::Requests {

class JobQueue {
  public:
    using Job = std::function<void()>;

    JobQueue() : queue_([](Job& job) { job(); }) { queue_.Start(); }

    // Any thread.
    void Push(Job job) { queue_.Push(std::move(job)); }

    // Returns once every job pushed before has run. Not from a job of this queue.
    void Drain() {
        std::mutex lock;
        std::condition_variable done;
        bool ran = false;
        queue_.Push([&] {
            std::lock_guard hold(lock);
            ran = true;
            done.notify_all();
        });
        std::unique_lock hold(lock);
        done.wait(hold, [&] { return ran; });
    }

  private:
    Kestrin::Concurrency::SerialTaskQueue<Job> queue_;
};

}  // namespace Velnor::Requests
