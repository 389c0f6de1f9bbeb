// A daemon's readiness file: written whole by the daemon (a rename into place), read and
// taken away.
#include "platform/driver_daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/unique_fd.h"

namespace platform::drivers {

pid_t ReadyPid(const std::string& name) {
    UniqueFd fd(::open(ReadyPath(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return 0;
    char text[32] = {};
    ssize_t got = ::read(fd.Get(), text, sizeof text - 1);
    if (got <= 0) return 0;
    long pid = std::strtol(text, nullptr, 10);
    return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

std::string ReadyPath(const std::string& name) { return DriverFolder() + "/" + name + ".ready"; }

int WriteReady(const std::string& name) {
    if (int error = EnsureDriverFolder(); error != 0) return error;
    std::string path = ReadyPath(name);
    std::string partial = path + ".partial";
    ::unlink(partial.c_str());
    UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return errno;
    std::string text = std::to_string(::getpid()) + "\n";
    if (::write(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        int error = errno != 0 ? errno : EIO;
        ::unlink(partial.c_str());
        return error;
    }
    if (::rename(partial.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(partial.c_str());
        return error;
    }
    return 0;
}

void RemoveReady(const std::string& name) {
    // Only our own file: a newer instance may have replaced it.
    if (ReadyPid(name) == ::getpid()) ::unlink(ReadyPath(name).c_str());
}

}  // namespace platform::drivers
