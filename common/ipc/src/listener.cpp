#include "listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

namespace Kestrin::detail {
namespace {

struct Entry {
    int fd = -1;
    int references = 0;
};

// Creation, sharing and the final close with its unlink all happen under this lock, so a
// new listener never binds while an old one of the same path is half torn down.
std::mutex& RegistryLock() {
    static std::mutex lock;
    return lock;
}
std::map<std::string, Entry>& Registry() {
    static auto* registry = new std::map<std::string, Entry>();
    return *registry;
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
    if (path.size() >= sizeof address.sun_path) return false;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A socket file left by a process that has gone answers no connect: safe to replace.
bool IsStale(const sockaddr_un& address) {
    const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return false;
    const int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(probe);
    return rc != 0 && (error == ECONNREFUSED || error == ENOENT);
}

int Listen(const std::string& path) {
    sockaddr_un address;
    if (!FillAddress(path, address)) return -1;
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (ec) return -1;
        ::chmod(folder.c_str(), 0755);
    }
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (rc != 0 && errno == EADDRINUSE && IsStale(address)) {
        ::unlink(path.c_str());
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    // Listening before it is opened to all: a client told of the mode's change (a waiting
    // ConnectWithin) finds it taking connections.
    if (rc != 0 || ::listen(fd, SOMAXCONN) != 0 || ::chmod(path.c_str(), 0666) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A descriptor held in reserve so that a client can still be accepted and turned away when
// the process has no other descriptor left.
std::mutex& ReserveLock() {
    static std::mutex lock;
    return lock;
}
int& ReserveFd() {
    static int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd;
}

}  // namespace

bool IsOutOfDescriptors(int error) noexcept {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool ShedPendingClient(int listener_fd) noexcept {
    std::lock_guard lock(ReserveLock());
    int& reserve = ReserveFd();
    if (reserve < 0) reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (reserve < 0) return false;
    ::close(reserve);
    const int fd = ::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return true;
}

ListenerRef& ListenerRef::operator=(ListenerRef&& other) noexcept {
    if (this != &other) {
        Release();
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        other.fd_ = -1;
        other.path_.clear();
    }
    return *this;
}

ListenerRef ListenerRef::Acquire(const std::string& path) {
    {
        // The reserve is made while descriptors are plentiful.
        std::lock_guard reserve(ReserveLock());
        if (ReserveFd() < 0) ReserveFd() = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    std::lock_guard lock(RegistryLock());
    Entry& entry = Registry()[path];
    if (entry.references == 0) {
        entry.fd = Listen(path);
        if (entry.fd < 0) {
            Registry().erase(path);
            return {};
        }
    }
    ++entry.references;
    ListenerRef ref;
    ref.path_ = path;
    ref.fd_ = entry.fd;
    return ref;
}

void ListenerRef::Release() noexcept {
    if (fd_ < 0) return;
    std::lock_guard lock(RegistryLock());
    auto it = Registry().find(path_);
    if (it != Registry().end() && --it->second.references == 0) {
        ::close(it->second.fd);
        ::unlink(path_.c_str());
        Registry().erase(it);
    }
    fd_ = -1;
    path_.clear();
}

}  // namespace Kestrin::detail
