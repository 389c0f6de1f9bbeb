#include "kestrin/concurrency/thread.h"

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

namespace Kestrin::Concurrency {

// What the running thread shares with its owners: it stays alive until both the thread
// procedure and the last Thread copy have let go, so a body that drops the last Thread
// copy of its own thread does not pull its state away under its feet.
class Thread::ThreadInstance {
  public:
    explicit ThreadInstance(std::function<void()> body) : body(std::move(body)) {}

    std::function<void()> body;
    std::atomic<bool> running{false};
    // Opened once the creator has stored the thread, so the body never runs before the
    // handle and id exist (the suspended start of the original design).
    std::latch started{1};
};

// The owners' side: joins the thread when the last Thread copy goes.
class Thread::Handle {
  public:
    explicit Handle(std::function<void()> body)
        : instance_(std::make_shared<ThreadInstance>(std::move(body))) {
        thread_ = std::thread([instance = instance_] { Run(*instance); });
        id_ = thread_.get_id();
        instance_->started.count_down();
    }

    ~Handle() {
        if (std::this_thread::get_id() == id_) {
            thread_.detach();  // dropped by its own body: waiting would never end
            return;
        }
        Join();
    }

    bool Join() {
        if (std::this_thread::get_id() == id_) return false;
        std::lock_guard<std::mutex> hold(join_mutex_);
        if (thread_.joinable()) thread_.join();
        return true;
    }

    bool IsRunning() const noexcept { return instance_->running.load(); }

  private:
    static void Run(ThreadInstance& instance) {
        instance.started.wait();
        if (!instance.body) return;
        instance.running.exchange(true);
        instance.body();
        instance.running.exchange(false);
    }

    std::shared_ptr<ThreadInstance> instance_;
    std::thread thread_;
    std::thread::id id_;
    std::mutex join_mutex_;  // std::thread::join may not run on two threads at once
};

Thread::Thread(std::function<void()> body) : handle_(std::make_shared<Handle>(std::move(body))) {}

bool Thread::Join() const { return handle_ && handle_->Join(); }

bool Thread::IsRunning() const noexcept { return handle_ && handle_->IsRunning(); }

}  // namespace Kestrin::Concurrency
