// The process-wide lazy instance of a type: made value-initialised on first use and never
// destroyed.
#pragma once

#include <atomic>
#include <mutex>

namespace Kestrin {

template <typename T>
class Singleton {
  public:
    // Returns the one instance of T, making it on the first call. Any thread; callers that
    // race the first call all get the same instance, and only one T is made. Throws what
    // T's construction throws (nothing is stored then, so a later call tries again) and
    // std::system_error when the lock fails.
    static T* Instance() {
        // Acquire pairs with the release below, so a reader that sees the pointer also
        // sees the finished object.
        if (T* instance = instance_.load(std::memory_order_acquire)) return instance;
        static std::mutex mutex;
        std::lock_guard<std::mutex> hold(mutex);
        T* instance = instance_.load(std::memory_order_relaxed);
        if (!instance) {
            instance = new T();
            instance_.store(instance, std::memory_order_release);
        }
        return instance;
    }

  private:
    static inline std::atomic<T*> instance_{nullptr};
};

}  // namespace Kestrin
