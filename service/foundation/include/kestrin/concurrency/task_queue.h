// Task queues: a queue owns one worker thread that takes tasks off a guarded list in
// arrival order and processes them one at a time. SerialTaskQueue processes each task with
// a handler; ConcurrentTaskQueue does no work itself but spreads its tasks over serial
// sub-queues, so that up to one task per sub-queue runs at once. Worker<T> is the base of
// the object that does the work and owns such a concurrent queue.
//
// T is a copyable value; the queues copy it into their lists and hand the worker thread's
// own copy to the handler by reference. They touch none of its fields.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "kestrin/concurrency/locks.h"
#include "kestrin/concurrency/thread.h"
#include "kestrin/concurrency/wait_handle.h"

namespace Kestrin::Concurrency {

// Thread contract: Push from any thread; Start and Stop from the owner. A derived class
// calls Stop() first thing in its destructor, since the worker thread calls its Process.
template <typename T>
class TaskQueue {
  public:
    using Handler = std::function<void(T&)>;

    // Copies the handler; no thread runs until Start. Throws std::system_error when the
    // queue's events cannot be made.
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
        CriticalSectionLock hold(state_->lock);
        if (thread_) return;
        thread_ = Thread([state = state_, this] { Run(*state, *this); });
    }

    // Appends a copy of the task and wakes the worker. Throws what copying T throws
    // (nothing is queued then).
    void Push(const T& task) {
        {
            CriticalSectionLock hold(state_->lock);
            state_->tasks.push_back(task);
        }
        state_->work.Set();
    }

    // Sets the stop event and waits until the worker has processed every task queued so
    // far and ended; tasks pushed afterwards stay queued. Returns false, without waiting,
    // when called on the worker thread itself (which then ends after the current task
    // and the rest of the list). Repeated calls are harmless.
    bool Stop() {
        state_->stop.Set();
        return thread_.Join() || !thread_;
    }

    // True while the worker waits for work. A hint for distribution: read without a lock.
    bool IsIdle() const noexcept { return state_->idle.load(); }
    // The number of queued tasks, not counting the one being processed.
    std::size_t Count() const {
        CriticalSectionLock hold(state_->lock);
        return state_->tasks.size();
    }

  protected:
    // Processes one task on the worker thread. An exception of any kind is dropped and
    // the next task follows.
    virtual void Process(T& task) = 0;

    const Handler& GetHandler() const noexcept { return state_->handler; }

  private:
    // What the worker thread uses; shared with it so that a queue destroyed from inside
    // its own Process does not pull the handler, list and events away under the running
    // loop.
    struct State {
        explicit State(Handler handler) : handler(std::move(handler)) {}

        const Handler handler;
        CriticalSection lock;  // guards tasks only
        std::list<T> tasks;
        ManualResetEvent work;
        ManualResetEvent stop;
        std::atomic<bool> idle{false};
        std::atomic<bool> destroyed{false};
    };

    static void Run(State& state, TaskQueue& queue) {
        // The work event comes first: while tasks keep arriving they win over a stop, and
        // every wake empties the list, so all tasks pushed before the stop get processed.
        const std::vector<WaitHandle> waits{state.work, state.stop};
        { CriticalSectionLock started(state.lock); }
        for (;;) {
            state.idle.exchange(true);
            if (WaitHandle::WaitAny(waits) != 0) return;
            state.idle.exchange(false);
            // Reset before reading the list: a push that lands from here on is either
            // taken by this pass or wakes the next wait.
            state.work.Reset();
            std::optional<T> task;
            for (;;) {
                {
                    CriticalSectionLock hold(state.lock);
                    if (state.tasks.empty()) break;
                    task.emplace(std::move(state.tasks.front()));
                    state.tasks.pop_front();
                }
                try {
                    queue.Process(*task);
                } catch (...) {
                }
                if (state.destroyed.load()) return;  // queue is gone; touch nothing of it
            }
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
    void Process(T& task) override {
        if (sub_queues_.empty()) throw std::logic_error("task queue has no sub-queues");
        ChooseSubQueue(sub_queues_)->Push(task);
    }

  private:
    std::list<SerialTaskQueue<T>> sub_queues_;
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
