// Shared locks: re-entrant critical sections, slim reader/writer locks and a list guarded
// by a critical section. A copy of a lock refers to the same lock; it is freed when the
// last copy goes.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace Kestrin::Concurrency {

// Re-entrant: the owning thread may enter again and must leave as often as it entered.
class CriticalSection {
  public:
    CriticalSection() : mutex_(std::make_shared<std::recursive_mutex>()) {}

    void Enter() const { mutex_->lock(); }
    void Leave() const noexcept { mutex_->unlock(); }

  private:
    std::shared_ptr<std::recursive_mutex> mutex_;
};

// Holds a critical section for its scope, also when the scope is left by an exception.
class CriticalSectionLock {
  public:
    explicit CriticalSectionLock(const CriticalSection& section) : section_(section) {
        section_.Enter();
    }
    ~CriticalSectionLock() { section_.Leave(); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

  private:
    CriticalSection section_;
};

// Not re-entrant in either mode. The lower-case names let std::unique_lock and
// std::shared_lock hold it for a scope.
class SrwLock {
  public:
    SrwLock() : mutex_(std::make_shared<std::shared_mutex>()) {}

    void AcquireShared() const { mutex_->lock_shared(); }
    void ReleaseShared() const noexcept { mutex_->unlock_shared(); }
    void AcquireExclusive() const { mutex_->lock(); }
    void ReleaseExclusive() const noexcept { mutex_->unlock(); }

    void lock_shared() const { AcquireShared(); }
    void unlock_shared() const noexcept { ReleaseShared(); }
    void lock() const { AcquireExclusive(); }
    void unlock() const noexcept { ReleaseExclusive(); }

  private:
    std::shared_ptr<std::shared_mutex> mutex_;
};

// A list and the critical section that guards it. PushBack takes the section itself; every
// other read or removal is done by the owner with Section() held.
template <typename T>
class LockedList {
  public:
    LockedList() = default;
    LockedList(const LockedList&) = delete;
    LockedList& operator=(const LockedList&) = delete;

    // Appends a copy; when the copy throws, the list is unchanged and the section released.
    void PushBack(const T& element) {
        CriticalSectionLock hold(section_);
        items_.push_back(element);
    }

    const CriticalSection& Section() const noexcept { return section_; }
    // Only with Section() held.
    std::list<T>& Items() noexcept { return items_; }

  private:
    CriticalSection section_;
    std::list<T> items_;
};

}  // namespace Kestrin::Concurrency
