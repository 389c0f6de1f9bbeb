#include "platform/user_files.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/stat.h>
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

UserIdentity IdentityOfUid(uid_t uid) {
    if (uid == 0) return {};
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return {uid, kNoGroup, {}};
    return IdentityOfUser(uid, found->pw_gid);
}

UserIds::UserIds(const UserIdentity& user) {
    if (::geteuid() != 0) {
        ok_ = user.uid == ::geteuid();
        return;
    }
    if (user.uid == 0) {
        ok_ = true;
        return;
    }
    const int saved = ::getgroups(0, nullptr);
    saved_.resize(static_cast<size_t>(std::max(saved, 0)));
    // Without the thread's own groups there is nothing to restore them from: no switch.
    if (saved < 0 || (saved > 0 && ::getgroups(saved, saved_.data()) != saved)) return;
    switched_ = true;
    if (::syscall(SYS_setgroups, user.groups.size(), user.groups.data()) != 0) return;
    ::syscall(SYS_setfsgid, user.gid);
    ::syscall(SYS_setfsuid, user.uid);
    // setfsuid and setfsgid report the previous ids; asking again confirms the change.
    ok_ = static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) == user.gid &&
          static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) == user.uid;
}

UserIds::~UserIds() {
    if (!switched_) return;
    ::syscall(SYS_setfsuid, ::geteuid());
    ::syscall(SYS_setfsgid, ::getegid());
    ::syscall(SYS_setgroups, saved_.size(), saved_.data());
}

bool RunAsUser(const UserIdentity& user, const std::function<void()>& work) {
    if (user.uid == 0 || ::geteuid() != 0) {
        const UserIds ids(user);
        if (!ids.Ok()) return false;
        work();
        return true;
    }
    bool ran = false;
    std::thread worker([&] {
        const UserIds ids(user);
        if (!ids.Ok()) return;
        work();
        ran = true;
    });
    worker.join();
    return ran;
}

namespace {

// `open` (a descriptor or -1 with errno set) run with the user's ids.
template <class Open>
UniqueFd OpenAs(const UserIdentity& user, const Open& open) {
    int fd = -1;
    int error = EPERM;
    RunAsUser(user, [&] {
        fd = open();
        error = errno;
    });
    if (fd < 0) errno = error;
    return UniqueFd(fd);
}

}  // namespace

UniqueFd OpenAsUser(const std::string& path, int flags, const UserIdentity& user) {
    return OpenAs(user, [&] { return ::open(path.c_str(), flags | O_CLOEXEC); });
}

namespace {

// open with flags (O_CLOEXEC added), following no link in any component; -1 with errno set.
int OpenWithoutLinks(const std::string& path, int flags) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

}  // namespace

UniqueFd OpenAsUserWithoutLinks(const std::string& path, int flags, const UserIdentity& user) {
    return OpenAs(user, [&] { return OpenWithoutLinks(path, flags); });
}

std::vector<bool> ReadableByUser(const std::vector<std::string>& paths, const UserIdentity& user) {
    std::vector<bool> readable(paths.size(), false);
    RunAsUser(user, [&] {
        for (size_t i = 0; i < paths.size(); ++i) {
            // O_PATH reaches the file with the user's search rights and opens nothing of it;
            // the permission test then runs with the thread's (the user's) file-system ids.
            const UniqueFd named(OpenWithoutLinks(paths[i], O_PATH | O_NOFOLLOW));
            struct stat info {};
            if (!named || ::fstat(named.Get(), &info) != 0) continue;
            if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) continue;
            readable[i] = ::syscall(SYS_faccessat2, named.Get(), "", R_OK,
                                    AT_EMPTY_PATH | AT_EACCESS) == 0;
        }
    });
    return readable;
}

}  // namespace platform
