// Threads with shared ownership: a copy of a Thread refers to the same thread. The body
// runs on a new thread once the Thread is made; when the last copy is dropped, the
// dropping thread waits for the body to return (unless it is that thread itself), so
// owners first make the body return (by their stop event) and then drop the Thread.
#pragma once

#include <functional>
#include <memory>

namespace Kestrin::Concurrency {

class Thread {
  public:
    // An empty Thread: no thread, Join and IsRunning give false.
    Thread() = default;
    // Starts a thread running a copy of body. The body must not let an exception out
    // (wrap it with Kestrin::InvokeNoThrow or a handler of its own): an escaping exception
    // ends the process. Throws std::system_error when no thread can be made.
    explicit Thread(std::function<void()> body);

    // Waits for the body to return; true when it was waited for to its end (also when it
    // had already ended). False for an empty Thread and when called on the thread itself.
    // Any thread may call it, several at once.
    bool Join() const;
    // True while the body runs. Any thread.
    bool IsRunning() const noexcept;

    explicit operator bool() const noexcept { return static_cast<bool>(handle_); }

    class ThreadInstance;

  private:
    class Handle;
    std::shared_ptr<Handle> handle_;
};

}  // namespace Kestrin::Concurrency
