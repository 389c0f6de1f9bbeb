#include "platform/unique_fd.h"

#include <unistd.h>

namespace platform {

void UniqueFd::Reset(int fd) noexcept {
    int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);  // close(2) releases the descriptor even when it fails
}

}  // namespace platform
