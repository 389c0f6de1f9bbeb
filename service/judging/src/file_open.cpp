#include "velnor/judging/file_open.h"

#include <fcntl.h>

namespace Velnor::Judging {

bool StatDescriptor(int fd, struct statx& st) {
    return ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT,
                   STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_SIZE | STATX_MTIME |
                       STATX_CTIME | STATX_NLINK | STATX_MNT_ID,
                   &st) == 0 &&
           (st.stx_mask & (STATX_TYPE | STATX_INO)) == (STATX_TYPE | STATX_INO);
}

OpenedFile OpenForInspection(const std::string& native) {
    OpenedFile file;
    platform::UniqueFd handle(::open(native.c_str(), O_PATH | O_CLOEXEC));
    if (!handle || !StatDescriptor(handle.Get(), file.stat)) return file;
    if (!S_ISREG(file.stat.stx_mode)) return file;
    file.readable.Reset(::open(("/proc/self/fd/" + std::to_string(handle.Get())).c_str(),
                               O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    file.handle = std::move(handle);
    return file;
}

}  // namespace Velnor::Judging
