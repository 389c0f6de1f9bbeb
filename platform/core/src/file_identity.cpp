#include "platform/file_identity.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/unique_fd.h"

namespace platform {

bool NameReachesFile(int fd, std::string_view name) {
    if (fd < 0 || name.empty() || name.front() != '/') return false;
    struct stat file {};
    if (::fstat(fd, &file) != 0) return false;
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string path(name);
    UniqueFd named(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
    if (!named) return false;
    struct stat found {};
    if (::fstat(named.Get(), &found) != 0) return false;
    return found.st_dev == file.st_dev && found.st_ino == file.st_ino;
}

Writers WritersOf(int fd) {
    // A read lease is granted only while no one holds the file open for writing; taken
    // and given back at once, it breaks nobody's open.
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return Writers::Some;
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return Writers::None;
}

}  // namespace platform
