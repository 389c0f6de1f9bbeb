#include "platform/user_files.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace platform {

UserIdentity IdentityOfUser(uid_t uid, gid_t gid) {
    UserIdentity user{uid, gid, {}};
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return user;
    int count = 64;
    user.groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(found->pw_name, gid, user.groups.data(), &count) < 0) {
        user.groups.resize(static_cast<size_t>(std::max(count, 0)));
        if (::getgrouplist(found->pw_name, gid, user.groups.data(), &count) < 0) count = 0;
    }
    user.groups.resize(static_cast<size_t>(std::max(count, 0)));
    return user;
}

UniqueFd OpenAsUser(const std::string& path, int flags, const UserIdentity& user) {
    flags |= O_CLOEXEC;
    if (user.uid == 0 && ::geteuid() == 0) return UniqueFd(::open(path.c_str(), flags));
    if (::geteuid() != 0) {
        if (user.uid == ::geteuid()) return UniqueFd(::open(path.c_str(), flags));
        errno = EPERM;
        return UniqueFd();
    }
    int fd = -1;
    int error = EPERM;
    std::thread opener([&] {
        if (::syscall(SYS_setgroups, user.groups.size(), user.groups.data()) != 0) return;
        ::syscall(SYS_setfsgid, user.gid);
        ::syscall(SYS_setfsuid, user.uid);
        // setfsuid and setfsgid report the previous ids; asking again confirms the change.
        if (static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) != user.gid ||
            static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) != user.uid)
            return;
        fd = ::open(path.c_str(), flags);
        error = errno;
    });
    opener.join();
    if (fd < 0) errno = error;
    return UniqueFd(fd);
}

}  // namespace platform
