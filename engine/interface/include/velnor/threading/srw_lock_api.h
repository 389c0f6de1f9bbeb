// Slim reader-writer locks for the engine's shared caches (the signature readers' page
// caches), reached through a table of six functions filled once per module.
//
// Windows offers a system slim lock; Linux has none that fits the 8 bytes and needs no
// clean-up, so Load always fills the table with the portable lock: a 32-bit state word
// changed only by compare-and-exchange, a spin-then-yield wait, and an auto-reset event
// (a futex word) for threads that have waited long enough to sleep. Readers are not fair
// to writers: a steady stream of readers can keep a writer waiting.
//
// Thread contract: the table is filled before any lock is used and never changes; the
// lock functions may be called from any thread, each acquire paired with its release.
#pragma once

#include <cstdint>

namespace Velnor::Threading {

// Lock storage, zeroed by its owner before Initialize and freed after Delete.
// Bytes 0-7: the event (a futex word; all bits set after Delete); bytes 8-11: the state
// (bits 0-14 readers holding the lock, 15-29 threads asleep on the event, bit 30 a writer
// holds it, bit 31 initialised).
struct SrwLockStorage {
    alignas(8) uint8_t bytes[16];
};
static_assert(sizeof(SrwLockStorage) == 16);

struct SrwLockApi {
    using Function = void (*)(SrwLockStorage* lock);

    bool available;  // whether the system's own slim lock is used (never, on Linux)
    void* module;    // the module that offers it (none)
    Function Initialize;
    Function Delete;
    Function AcquireShared;
    Function AcquireExclusive;
    Function ReleaseShared;
    Function ReleaseExclusive;

    // Fills the table and returns it.
    static SrwLockApi& Load(SrwLockApi& table);
};

// The state word of a portable lock, for tests and diagnostics.
uint32_t SrwLockState(const SrwLockStorage* lock);

}  // namespace Velnor::Threading
