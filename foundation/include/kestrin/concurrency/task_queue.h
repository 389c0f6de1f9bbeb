// Task queues: a queue owns one worker thread that takes tasks off a guarded list in
// arrival order and processes them one at a time. SerialTaskQueue processes each task with
// a handler; ConcurrentTaskQueue does no work itself but spreads its tasks over serial
// sub-queues, so that up to one task per sub-queue runs at once. Worker<T> is the base of
// the object that does the work and owns such a concurrent queue.
//
// T is a copyable value; the queues copy it into their lists and hand the worker thread's
// own copy to the handler by reference. They touch none of its fields.
//
// A worker takes its tasks off the list a batch at a time; when it runs out it looks for
// more for a moment, then sleeps on a condition variable. A push wakes it only when it
// sleeps, so a busy queue costs no system call per task, and a concurrent queue wakes
// its sleeping sub-queues once per burst. Stopping also wakes it: every wait also waits
// on the stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "kestrin/concurrency/locks.h"  // for users that take them from here
#include "kestrin/concurrency/thread.h"
#include "kestrin/concurrency/wait_handle.h"

namespace Kestrin::Concurrency {

// Thread contract: Push from any thread; Start and Stop from the owner. A derived class
// calls Stop() first thing in its destructor, since the worker thread calls its Process.
template <typename T>
class TaskQueue {
  public:
    using Handler = std::function<void(T&)>;

    // Copies the handler; no thread runs until Start.
    explicit TaskQueue(Handler handler) : state_(std::make_shared<State>(std::move(handler))) {}
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // Stops the thread after it has processed every queued task. Destroyed from inside
    // its own Process, the queue neither waits for itself nor processes the tasks still
    // queued; they are dropped.
    virtual ~TaskQueue() {
        if (Stop()) return;
        state_->destroyed.store(true);  // this thread is the worker: tell Run to go
    }

    // Starts the worker thread; tasks pushed before it wait in the list. Once per queue
    // (later calls do nothing). Throws std::system_error when no thread can be made.
    void Start() {
        // Held until thread_ is stored; Run takes it first, so a Process that destroys
        // the queue finds the thread it must not wait for.
        std::lock_guard hold(state_->lock);
        if (thread_) return;
        thread_ = Thread([state = state_, this] { Run(*state, *this); });
    }

    // Appends a copy of the task and wakes the worker when it sleeps. Throws what
    // copying T throws (nothing is queued then).
    void Push(const T& task) {
        if (PushQuietly(task)) Wake();
    }

    // Asks the worker to stop and waits until it has processed every task queued so far
    // and ended; tasks pushed afterwards stay queued. Returns false, without waiting,
    // when called on the worker thread itself (which then ends after the current task
    // and the rest of the list). Repeated calls are harmless.
    bool Stop() {
        {
            std::lock_guard hold(state_->lock);
            state_->stop = true;
            state_->stopping.store(true, std::memory_order_release);
            state_->sleeping = false;
        }
        state_->wake.notify_one();
        return thread_.Join() || !thread_;
    }

    // True while the worker waits for work. A hint for distribution: read without a lock.
    bool IsIdle() const noexcept { return state_->idle.load(std::memory_order_relaxed); }
    // The number of queued tasks, not counting the one being processed. Read without a
    // lock.
    std::size_t Count() const noexcept { return state_->queued.load(std::memory_order_acquire); }

  protected:
    // Processes one task on the worker thread. An exception of any kind is dropped and
    // the next task follows.
    virtual void Process(T& task) = 0;

    const Handler& GetHandler() const noexcept { return state_->handler; }

    // Called on the worker thread with each batch of tasks it took off the list (all that
    // were queued when it took them). A queue that only hands its tasks on takes the whole
    // batch at once and returns true; false (the default) has each task processed in turn.
    virtual bool HandOn(std::deque<T>& batch) {
        static_cast<void>(batch);
        return false;
    }

  private:
    template <typename U>
    friend class ConcurrentTaskQueue;

    // Appends a copy of the task without waking the worker; true when the worker sleeps
    // and needs a Wake for it. For a queue that hands out many tasks and wakes once.
    bool PushQuietly(const T& task) {
        std::lock_guard hold(state_->lock);
        state_->tasks.push_back(task);
        state_->queued.fetch_add(1, std::memory_order_release);
        return state_->sleeping;
    }

    // Moves every task of the list to the end of the queue's own under one lock, leaving
    // the list empty; true when the worker sleeps and needs a Wake.
    bool PushAllQuietly(std::deque<T>& tasks) {
        std::lock_guard hold(state_->lock);
        for (T& task : tasks) state_->tasks.push_back(std::move(task));
        state_->queued.fetch_add(tasks.size(), std::memory_order_release);
        tasks.clear();
        return state_->sleeping;
    }

    // Wakes the worker when it sleeps.
    void Wake() {
        bool sleeping = false;
        {
            std::lock_guard hold(state_->lock);
            sleeping = std::exchange(state_->sleeping, false);
        }
        if (sleeping) state_->wake.notify_one();
    }

    // How long a worker that ran out of tasks looks for more before it sleeps: a push
    // that lands meanwhile costs neither side a system call. Short, so that an idle
    // queue gives its core back at once.
    static constexpr std::chrono::microseconds kSpin{20};

    // What the worker thread uses; shared with it so that a queue destroyed from inside
    // its own Process does not pull the handler, list and signal away under the running
    // loop.
    struct State {
        explicit State(Handler handler) : handler(std::move(handler)) {}

        const Handler handler;
        std::mutex lock;  // guards tasks, stop and sleeping
        std::condition_variable wake;
        std::deque<T> tasks;
        bool stop = false;
        bool sleeping = false;  // the worker waits on wake and must be notified
        // Tasks pushed and not yet begun (in the list or in the worker's batch), and the
        // stop: read without the lock, on a cache line of their own.
        alignas(64) std::atomic<std::size_t> queued{0};
        std::atomic<bool> stopping{false};
        std::atomic<bool> idle{false};
        std::atomic<bool> destroyed{false};
    };

    static void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
    }

    static void Run(State& state, TaskQueue& queue) {
        // Tasks are taken off the list a batch at a time, so that a worker and its
        // pushers rarely meet on the lock; the count still drops task by task.
        std::deque<T> batch;
        std::unique_lock hold(state.lock);  // after Start has stored the thread
        for (;;) {
            if (state.tasks.empty()) {
                // Tasks win over a stop: all tasks pushed before it get processed.
                if (state.stop) return;
                state.idle.store(true, std::memory_order_relaxed);
                hold.unlock();
                const auto until = std::chrono::steady_clock::now() + kSpin;
                while (state.queued.load(std::memory_order_acquire) == 0 &&
                       !state.stopping.load(std::memory_order_acquire)) {
                    for (int i = 0; i < 64; ++i) Pause();
                    if (std::chrono::steady_clock::now() >= until) break;
                }
                hold.lock();
                while (state.tasks.empty() && !state.stop) {
                    state.sleeping = true;
                    state.wake.wait(hold);
                }
                state.sleeping = false;
                continue;
            }
            batch.swap(state.tasks);
            hold.unlock();
            // Written only when it changes: the distributing thread reads it for every task.
            if (state.idle.load(std::memory_order_relaxed)) {
                state.idle.store(false, std::memory_order_relaxed);
            }
            const std::size_t taken = batch.size();
            bool handed_on = false;
            try {
                handed_on = queue.HandOn(batch);
            } catch (...) {
                handed_on = true;  // what it could not hand on is dropped, as Process drops
            }
            if (handed_on) {
                batch.clear();
                state.queued.fetch_sub(taken, std::memory_order_release);
            }
            while (!handed_on && !batch.empty()) {
                std::optional<T> task(std::move(batch.front()));
                batch.pop_front();
                state.queued.fetch_sub(1, std::memory_order_release);
                try {
                    queue.Process(*task);
                } catch (...) {
                }
                task.reset();
                if (state.destroyed.load()) return;  // queue is gone; touch nothing of it
            }
            hold.lock();
        }
    }

    std::shared_ptr<State> state_;
    Thread thread_;
};

// The choice rule of ConcurrentTaskQueue over any non-empty range of queues that offer
// IsIdle() and Count(): the first idle queue with nothing waiting; else the one with the
// least load, where an idle queue's load is 0 and a busy one's is its waiting tasks (the
// one being processed is not counted); ties go to the earlier queue. The flags are read
// without a lock: a stale one only changes which queue gets the task.
template <typename Queues>
auto ChooseSubQueue(Queues& queues) -> decltype(&*queues.begin()) {
    for (auto& queue : queues) {
        if (queue.IsIdle() && queue.Count() == 0) return &queue;
    }
    const auto load = [](const auto& queue) {
        return queue.IsIdle() ? std::size_t{0} : queue.Count();
    };
    auto* candidate = &*queues.begin();
    for (auto& queue : queues) {
        if (load(queue) < load(*candidate)) candidate = &queue;
    }
    return candidate;
}

// Processes each task with the handler, one after another in arrival order.
template <typename T>
class SerialTaskQueue final : public TaskQueue<T> {
  public:
    using TaskQueue<T>::TaskQueue;
    ~SerialTaskQueue() override { this->Stop(); }

  protected:
    // An empty handler throws std::bad_function_call, which the loop drops.
    void Process(T& task) override { this->GetHandler()(task); }
};

// Hands each task to one of its serial sub-queues: the first idle and empty one, else the
// one with the fewest waiting tasks (an idle one counts as none; ties go to the earlier).
// The handler given to it is kept for its sub-queues and never called by it.
template <typename T>
class ConcurrentTaskQueue final : public TaskQueue<T> {
  public:
    using TaskQueue<T>::TaskQueue;
    // Stops the distributing thread first (its tasks reach the sub-queues), then each
    // sub-queue processes what it holds and stops.
    ~ConcurrentTaskQueue() override { Stop(); }

    // Makes a sub-queue with a copy of the handler, starts it and appends it. Only before
    // Start, from the owner.
    SerialTaskQueue<T>& AddSubQueue() {
        SerialTaskQueue<T>& queue = sub_queues_.emplace_back(this->GetHandler());
        queue.Start();
        return queue;
    }

    const std::list<SerialTaskQueue<T>>& SubQueues() const noexcept { return sub_queues_; }

    // Stops the distributing thread and then every sub-queue, each after its queued tasks.
    bool Stop() {
        const bool joined = TaskQueue<T>::Stop();
        if (joined) {
            for (SerialTaskQueue<T>& queue : sub_queues_) queue.Stop();
        }
        return joined;
    }

  protected:
    // Tasks arrive here one at a time only from a queue that hands on nothing; kept so
    // that a single task still follows the choice rule.
    void Process(T& task) override {
        if (sub_queues_.empty()) throw std::logic_error("task queue has no sub-queues");
        SerialTaskQueue<T>* queue = ChooseSubQueue(sub_queues_);
        if (queue->PushQuietly(task)) queue->Wake();
    }

    // Hands the whole batch out at once: each task goes where the choice rule sends it,
    // over a picture of the sub-queues taken once per batch in which a sub-queue given a
    // task counts as busy with it (it would be, once woken; counted idle it would take the
    // whole burst). Each sub-queue then gets its share under one lock and at most one wake.
    bool HandOn(std::deque<T>& batch) override {
        if (sub_queues_.empty()) throw std::logic_error("task queue has no sub-queues");
        if (shares_.size() != sub_queues_.size()) {
            shares_.resize(sub_queues_.size());
            picture_.resize(sub_queues_.size());
        }
        std::size_t i = 0;
        for (const SerialTaskQueue<T>& queue : sub_queues_) {
            picture_[i++] = Picture{queue.IsIdle(), queue.Count()};
        }
        for (T& task : batch) {
            Picture* chosen = ChooseSubQueue(picture_);
            chosen->idle = false;
            ++chosen->count;
            shares_[static_cast<std::size_t>(chosen - picture_.data())].push_back(std::move(task));
        }
        i = 0;
        for (SerialTaskQueue<T>& queue : sub_queues_) {
            std::deque<T>& share = shares_[i++];
            if (!share.empty() && queue.PushAllQuietly(share)) queue.Wake();
        }
        return true;
    }

  private:
    // A sub-queue as the choice rule sees it while a batch is handed out.
    struct Picture {
        bool idle;
        std::size_t count;
        bool IsIdle() const noexcept { return idle; }
        std::size_t Count() const noexcept { return count; }
    };

    std::list<SerialTaskQueue<T>> sub_queues_;
    // Only the distributing thread touches these; kept to reuse their storage.
    std::vector<Picture> picture_;
    std::vector<std::deque<T>> shares_;
};

// The base of the object that does the work: its concurrent queue calls Process with each
// task on one of the sub-queue threads. A subclass calls Stop() first thing in its
// destructor, since the queue threads call its Process.
template <typename T>
class Worker {
  public:
    Worker() : queue_([this](T& task) { Process(task); }) {}
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    virtual ~Worker() = default;

    // Runs one task to its end on a sub-queue thread; an exception that escapes is dropped.
    virtual void Process(T& task) = 0;

    // Adds the sub-queues (the service uses sixteen) and starts the distributing thread.
    // Once, from the owner.
    void Start(std::size_t sub_queues) {
        for (std::size_t i = 0; i < sub_queues; ++i) queue_.AddSubQueue();
        queue_.Start();
    }

    // Queues a task; any thread.
    void Push(const T& task) { queue_.Push(task); }

    // Processes every queued task and stops all queue threads.
    void Stop() { queue_.Stop(); }

    ConcurrentTaskQueue<T>& Queue() noexcept { return queue_; }

  private:
    ConcurrentTaskQueue<T> queue_;
};

}  // namespace Kestrin::Concurrency
