#include "detail/file_io.h"

#include <unistd.h>

#include <cerrno>

namespace Umbrane::detail {

bool ReadFully(int fd, uint64_t offset, uint8_t* dest, size_t count) {
    while (count > 0) {
        ssize_t n = ::pread(fd, dest, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        dest += n;
        offset += static_cast<uint64_t>(n);
        count -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace Umbrane::detail
