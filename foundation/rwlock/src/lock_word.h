// The word algorithm shared by every lock of the family.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/futex.h"

namespace velnor_rwlock {

// Operates on the low 32 bits of a 64-bit word; the high half is carried along untouched
// and the futex watches the low half (little-endian: its first four bytes).
class LockWord {
  public:
    static constexpr std::uint32_t kInitialised = 1u << 31;
    static constexpr std::uint32_t kWriter = 1u << 30;
    static constexpr std::uint32_t kOneWaiter = 1u << 15;
    static constexpr std::uint32_t kWaiters = 0x7FFFu << 15;
    static constexpr std::uint32_t kReaders = 0x7FFFu;
    static constexpr int kSpinCount = 50000;

    // A lock shared between processes passes writer_pid, a word beside the lock word in
    // the same shared memory: the holding writer's process id, 0 while it is not known.
    // It lets waiters take back the lock from a writer process that died holding it.
    LockWord(std::int64_t* word, std::int32_t* writer_pid) noexcept
        : word_(word),
          writer_pid_(writer_pid),
          scope_(writer_pid ? platform::FutexScope::kShared : platform::FutexScope::kProcess) {}

    // Sets the word to "initialised, free" unless bit 31 is already set. One atomic step,
    // so processes opening a new shared word at once initialise it exactly once.
    void Initialise() noexcept;

    void StartRead() noexcept;
    void StartWrite() noexcept;
    // Both ignore a release of a lock that is not held that way rather than corrupt the
    // neighbouring fields.
    void EndRead() noexcept;
    void EndWrite() noexcept;

  private:
    template <typename CanTake, typename Take>
    void Acquire(CanTake can_take, Take take) noexcept;
    bool Replace(std::int64_t& seen, std::uint32_t low) noexcept;
    std::int64_t Load() const noexcept;
    void Wake() noexcept;
    void RecoverFromDeadWriter() noexcept;

    std::int64_t* word_;
    std::int32_t* writer_pid_;
    platform::FutexScope scope_;
};

}  // namespace velnor_rwlock
