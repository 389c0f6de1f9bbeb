// The daemons' ports and what goes over them: root-only listeners and connections, and
// messages with descriptors beside them.
#include "platform/driver_daemon.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"

namespace platform::drivers {

bool PeerIsRoot(int socketFd) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return length == sizeof credentials && credentials.uid == 0;
}

namespace {

// False, errno ENAMETOOLONG, when the path does not fit.
bool AddressOf(const std::string& path, sockaddr_un* address) {
    *address = {};
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

int ListenOnPort(const std::string& path, UniqueFd* listener, std::string* error) {
    sockaddr_un address;
    UniqueFd fd;
    if (!AddressOf(path, &address) ||
        !(fd = UniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)))) {
        const int rc = errno;
        *error = "cannot listen on " + path + ": " + std::strerror(rc);
        return rc;
    }
    ::unlink(path.c_str());
    const mode_t old = ::umask(0177);
    int rc = ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(old);
    if (rc != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.Get(), 4) != 0) {
        rc = errno;
        *error = "cannot listen on " + path + ": " + std::strerror(rc);
        return rc;
    }
    *listener = std::move(fd);
    return 0;
}

UniqueFd ConnectToPort(const std::string& path) {
    sockaddr_un address;
    if (!AddressOf(path, &address)) return {};
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return {};
    if (!PeerIsRoot(fd.Get())) {
        errno = EPERM;
        return {};
    }
    return fd;
}

ssize_t SendWithDescriptors(int socketFd, std::span<const iovec> pieces, std::span<const int> passFds, int flags) {
    if (passFds.size() > kMaxPassedDescriptors) {
        errno = EINVAL;
        return -1;
    }
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces.data());
    message.msg_iovlen = pieces.size();
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxPassedDescriptors * sizeof(int))] = {};
    if (!passFds.empty()) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(passFds.size() * sizeof(int));
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(passFds.size() * sizeof(int));
        std::memcpy(CMSG_DATA(header), passFds.data(), passFds.size() * sizeof(int));
    }
    ssize_t sent;
    do sent = ::sendmsg(socketFd, &message, flags);
    while (sent < 0 && errno == EINTR);
    return sent;
}

ssize_t SendWithDescriptor(int socketFd, std::span<const iovec> pieces, int passFd, int flags) {
    return SendWithDescriptors(socketFd, pieces, passFd >= 0 ? std::span<const int>(&passFd, 1) : std::span<const int>(),
                               flags);
}

ssize_t ReceiveWithDescriptors(int socketFd, void* buffer, size_t size, std::vector<UniqueFd>* passed, int flags,
                               int* messageFlags) {
    if (passed) passed->clear();
    iovec io{buffer, size};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxPassedDescriptors * sizeof(int))];
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do got = ::recvmsg(socketFd, &message, flags | MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    if (got < 0) return got;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            UniqueFd owned(fd);
            if (passed) passed->push_back(std::move(owned));
        }
    }
    if (messageFlags) *messageFlags = message.msg_flags;
    return got;
}

ssize_t ReceiveWithDescriptor(int socketFd, void* buffer, size_t size, int* passedFd, int flags, int* messageFlags) {
    std::vector<UniqueFd> passed;
    const ssize_t got = ReceiveWithDescriptors(socketFd, buffer, size, &passed, flags, messageFlags);
    if (passedFd) *passedFd = !passed.empty() ? passed.front().Release() : -1;
    return got;
}

}  // namespace platform::drivers
