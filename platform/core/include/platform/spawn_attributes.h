// posix_spawn attributes that start a program as a fresh one: every signal's action back to
// the default and an empty signal mask, whatever this process handles, ignores or blocks
// (a service ignores SIGPIPE and blocks the signals its own threads wait for; a program it
// starts must not inherit that).
#pragma once

#include <spawn.h>

namespace platform {

class DefaultSignalsSpawnAttributes {
  public:
    // `flags`: further POSIX_SPAWN_* flags (their attributes set through Get()).
    explicit DefaultSignalsSpawnAttributes(short flags = 0);
    ~DefaultSignalsSpawnAttributes();
    DefaultSignalsSpawnAttributes(const DefaultSignalsSpawnAttributes&) = delete;
    DefaultSignalsSpawnAttributes& operator=(const DefaultSignalsSpawnAttributes&) = delete;

    posix_spawnattr_t* Get() { return &attributes_; }

  private:
    posix_spawnattr_t attributes_;
};

}  // namespace platform
