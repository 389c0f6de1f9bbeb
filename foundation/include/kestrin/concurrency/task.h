// The single-assignment result of an asynchronous operation (a pipe send, say) with its
// completion event and continuations.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kestrin/concurrency/wait_handle.h"
#include "kestrin/invoke.h"

namespace Kestrin::Concurrency {

// T is a copyable result type (a SerializedObject for pipe sends).
template <typename T>
class Task {
  public:
    // The shared state of one outstanding operation, completed exactly once by the thread
    // that finishes the operation; any thread may wait for it or read it afterwards.
    class TaskHandle {
      public:
        using Continuation = std::function<void(T*)>;

        // A new, uncompleted handle. Throws std::system_error when its event cannot be made.
        static std::shared_ptr<TaskHandle> Create() {
            return std::shared_ptr<TaskHandle>(new TaskHandle());
        }

        // Stores the result, marks the handle completed, runs the continuations in order
        // on this thread (an exception from one is dropped and the next still runs), then
        // sets the completion event: a waiter woken by it finds the result stored and
        // every continuation run. Called once; a second call is ignored.
        void SetResult(const T& result) {
            std::vector<Continuation> continuations;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                if (completed_.load(std::memory_order_relaxed)) return;
                result_ = result;
                completed_.store(true, std::memory_order_release);
                continuations.swap(continuations_);
            }
            for (Continuation& continuation : continuations) {
                InvokeNoThrow(continuation, &result_);
            }
            event_.Set();
        }

        // Adds a continuation that gets a pointer to the result; when the handle is already
        // completed it runs at once on the calling thread.
        void AddContinuation(Continuation continuation) {
            {
                std::lock_guard<std::mutex> hold(mutex_);
                if (!completed_.load(std::memory_order_relaxed)) {
                    continuations_.push_back(std::move(continuation));
                    return;
                }
            }
            InvokeNoThrow(continuation, &result_);
        }

        bool IsCompleted() const noexcept { return completed_.load(std::memory_order_acquire); }
        // Signalled once the handle is completed; wait for it beside a stop event.
        const WaitHandle& CompletionEvent() const noexcept { return event_; }
        // The result; only valid once IsCompleted() is true.
        const T& Result() const noexcept {
            (void)IsCompleted();  // the acquire that orders the read after SetResult
            return result_;
        }

      private:
        TaskHandle() = default;

        std::atomic<bool> completed_{false};
        T result_{};
        ManualResetEvent event_;
        std::mutex mutex_;  // guards continuations_ and the switch to completed
        std::vector<Continuation> continuations_;
    };

    Task() = default;
    explicit Task(std::shared_ptr<TaskHandle> handle) noexcept : handle_(std::move(handle)) {}

    const std::shared_ptr<TaskHandle>& Handle() const noexcept { return handle_; }

  private:
    std::shared_ptr<TaskHandle> handle_;
};

}  // namespace Kestrin::Concurrency
