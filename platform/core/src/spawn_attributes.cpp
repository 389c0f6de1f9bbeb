#include "platform/spawn_attributes.h"

#include <signal.h>

namespace platform {

DefaultSignalsSpawnAttributes::DefaultSignalsSpawnAttributes(short flags) {
    posix_spawnattr_init(&attributes_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    posix_spawnattr_setflags(&attributes_,
                             static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | flags));
}

DefaultSignalsSpawnAttributes::~DefaultSignalsSpawnAttributes() { posix_spawnattr_destroy(&attributes_); }

}  // namespace platform
