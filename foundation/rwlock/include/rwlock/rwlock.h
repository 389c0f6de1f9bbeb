// Reader/writer locks for several modules and processes: many readers or one writer.
//
// RWLockIPC works on a 32-bit lock word (the low half of a 64-bit word): bit 31 marks it
// initialised, bit 30 a writer, bits 15-29 count the threads waiting and bits 0-14 the
// readers. A thread that cannot take the lock spins for a while and then sleeps on the
// word (a futex) until a release wakes it. Without a name the word is the caller's and
// the lock serves one process; with a name the word lives in shared memory that only the
// current user can open (its name is derived from the lock's name), so every process of
// that user that makes a lock of the same name shares one lock.
//
// RWLock and RWLockReentrant bring their own word. The re-entrant forms let a thread nest
// its acquisitions: only its outermost Start takes the lock (shared for StartRead,
// exclusive for StartWrite), only its outermost End releases it, in the mode it was taken.
//
// Thread contract: every operation may run on any thread; Start and End of one hold must
// run on the same thread. Readers never wait for a waiting writer, so a stream of readers
// can hold a writer off. A process that dies while holding a named lock leaves it held.
// Failure: constructors throw std::system_error (shared memory or thread-local slots that
// cannot be had); Start and End do not fail. An End without a matching Start is ignored.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#define VELNOR_RWLOCK_API __attribute__((visibility("default")))

class RWLockIPC {
  public:
    // word: the lock word of the in-process form (caller-owned, 8-byte aligned, living as
    // long as the lock); initialised unless bit 31 is already set. name: null or empty
    // for the in-process form, else the name of the cross-process lock (the word argument
    // is then not used).
    VELNOR_RWLOCK_API RWLockIPC(std::int64_t* word, const char16_t* name);
    VELNOR_RWLOCK_API ~RWLockIPC();
    RWLockIPC(const RWLockIPC&) = delete;
    RWLockIPC& operator=(const RWLockIPC&) = delete;

    VELNOR_RWLOCK_API void StartRead();
    VELNOR_RWLOCK_API void StartWrite();
    VELNOR_RWLOCK_API void EndRead();
    VELNOR_RWLOCK_API void EndWrite();

  private:
    struct Shared;
    Shared* shared_;      // the named form's mapping, else null
    std::int64_t* word_;  // the word in use
};

class RWLock {
  public:
    VELNOR_RWLOCK_API RWLock();
    VELNOR_RWLOCK_API ~RWLock();
    RWLock(const RWLock&) = delete;
    RWLock& operator=(const RWLock&) = delete;

    VELNOR_RWLOCK_API void StartRead();
    VELNOR_RWLOCK_API void StartWrite();
    VELNOR_RWLOCK_API void EndRead();
    VELNOR_RWLOCK_API void EndWrite();

  private:
    alignas(8) std::int64_t word_;  // before the lock that uses it
    RWLockIPC lock_;
};

class RWLockIPCReentrant {
  public:
    VELNOR_RWLOCK_API RWLockIPCReentrant(std::int64_t* word, const char16_t* name);
    VELNOR_RWLOCK_API ~RWLockIPCReentrant();
    RWLockIPCReentrant(const RWLockIPCReentrant&) = delete;
    RWLockIPCReentrant& operator=(const RWLockIPCReentrant&) = delete;

    VELNOR_RWLOCK_API void StartRead();
    VELNOR_RWLOCK_API void StartWrite();
    VELNOR_RWLOCK_API void EndRead();
    VELNOR_RWLOCK_API void EndWrite();

  private:
    struct Counter;
    RWLockIPC lock_;
    pthread_key_t slot_;              // this lock's per-thread counter
    std::atomic<Counter*> counters_;  // every counter made for this lock, freed with it
};

class RWLockReentrant {
  public:
    VELNOR_RWLOCK_API RWLockReentrant();
    VELNOR_RWLOCK_API ~RWLockReentrant();
    RWLockReentrant(const RWLockReentrant&) = delete;
    RWLockReentrant& operator=(const RWLockReentrant&) = delete;

    VELNOR_RWLOCK_API void StartRead();
    VELNOR_RWLOCK_API void StartWrite();
    VELNOR_RWLOCK_API void EndRead();
    VELNOR_RWLOCK_API void EndWrite();

  private:
    alignas(8) std::int64_t word_;
    RWLockIPCReentrant lock_;
};
