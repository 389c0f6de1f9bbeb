// Opening a file the service only means to inspect. The path is opened with O_PATH first,
// which runs no driver code, and only a regular file is then
// reopened for reading through /proc/self/fd, so that a device node or FIFO put in a
// file's place is never opened and nothing blocks. Any thread.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/unique_fd.h"
#include "velnor/verdictfiles/file_time.h"

namespace Velnor::Judging {

struct OpenedFile {
    platform::UniqueFd handle;    // O_PATH descriptor; invalid when the path did not open
    platform::UniqueFd readable;  // O_RDONLY descriptor on the same file; may be invalid
    struct statx stat {};         // valid when handle is
};

// Opens native (following symbolic links, as an open for reading would).
OpenedFile OpenForInspection(const std::string& native);

// statx of an open descriptor with the fields the caches and the judge use (type, mode,
// owner, inode, size, times, links, mount id); false when it fails.
bool StatDescriptor(int fd, struct statx& st);

}  // namespace Velnor::Judging
