#include "support/private_tmpfs.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fsfilter/protocol.h"

namespace fsfilter_testing {

PrivateTmpfs::PrivateTmpfs() {
    if (::geteuid() != 0) {
        failure_ = "needs root for mounts";
        return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        failure_ = std::string("no private mount namespace: ") + std::strerror(errno);
        return;
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        failure_ = std::string("mounts cannot be made private: ") + std::strerror(errno);
        return;
    }
    const std::string point = root_.Join("onaccess-tmpfs");
    std::filesystem::create_directories(point);
    if (::mount("onaccess-tmpfs", point.c_str(), "tmpfs", 0, "size=64m,mode=0755") != 0) {
        failure_ = std::string("a tmpfs cannot be mounted: ") + std::strerror(errno);
        return;
    }
    mount_ = point;
}

PrivateTmpfs::~PrivateTmpfs() {
    if (!mount_.empty()) ::umount2(mount_.c_str(), MNT_DETACH);
}

std::string PrivateTmpfs::Write(const std::string& name, const std::string& bytes) const {
    const std::string path = mount_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
}

DaemonProcess::~DaemonProcess() {
    if (pid_ > 0) {
        Kill(SIGKILL);
        Wait();
    }
}

bool DaemonProcess::Start(const std::string& program, const std::string& root,
                          const std::string& mount, std::chrono::milliseconds scanTimeout) {
    ::setenv("VELNOR_ROOT", root.c_str(), 1);
    const std::string scanPort = fsfilter::PortPath(fsfilter::PortKind::Query);
    const std::string timeout = std::to_string(scanTimeout.count());
    pid_ = ::fork();
    if (pid_ == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execl(program.c_str(), program.c_str(), "--mount", mount.c_str(), "--scan-timeout",
                timeout.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid_ < 0) return false;
    // The query port is the last one made.
    return WaitFor([&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
        }
        return ::access(scanPort.c_str(), F_OK) == 0;
    }) && pid_ > 0;
}

void DaemonProcess::Kill(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
}

int DaemonProcess::Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int OpenInChild(const std::string& path, int flags) {
    pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        ::_exit(fd >= 0 ? 0 : (errno & 0x7f));
    }
    if (child < 0) return errno;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace fsfilter_testing
