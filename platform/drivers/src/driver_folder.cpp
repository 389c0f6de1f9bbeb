// The drivers' folder: made with its parents, and kept root's own and 0700.
#include "platform/driver_daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/locations.h"

namespace platform::drivers {

namespace {

// The parents are 0755 whatever the daemon's umask (its unit's UMask=0077): users reach the
// service's sockets in the run-time folder, which a daemon may be the first to make.
int MakeParents(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string partial = path.substr(0, slash);
        if (::mkdir(partial.c_str(), 0755) == 0) {
            if (::chmod(partial.c_str(), 0755) != 0) return errno;
        } else if (errno != EEXIST) {
            return errno;
        }
    }
    return 0;
}

}  // namespace

std::string DriverFolder() { return UnderRoot(kDriverFolder); }

int EnsureDriverFolder() {
    std::string folder = DriverFolder();
    if (int error = MakeParents(folder); error != 0) return error;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return errno;
    // Someone else's folder or a link planted in its place is never used.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return EPERM;
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return errno;
    return 0;
}

}  // namespace platform::drivers
