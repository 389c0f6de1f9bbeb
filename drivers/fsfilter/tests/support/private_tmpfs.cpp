#include "support/private_tmpfs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <poll.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fsprotocol/protocol.h"
#include "platform/change_time.h"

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

std::string PrivateTmpfs::WriteSettled(const std::string& name, const std::string& bytes) const {
    const std::string path = Write(name, bytes);
    Settle(path);
    return path;
}

void PrivateTmpfs::Settle(const std::string& path) {
    struct stat written {};
    if (::stat(path.c_str(), &written) != 0) return;
    // The kernel's coarse clock moves on by itself: a wait for a condition of the clock.
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        if (platform::ChangeTimeSettled(written.st_ctim, now)) return;
        ::usleep(1000);
    }
}

DaemonProcess::~DaemonProcess() {
    if (pid_ > 0) {
        Kill(SIGKILL);
        Wait();
    }
}

bool DaemonProcess::Start(const std::string& program, const std::string& root,
                          const std::string& mount, std::chrono::milliseconds scanTimeout) {
    return Start(program, root, std::vector<std::string>{mount}, scanTimeout);
}

bool DaemonProcess::Start(const std::string& program, const std::string& root,
                          const std::vector<std::string>& mounts,
                          std::chrono::milliseconds scanTimeout, size_t descriptorLimit) {
    ::setenv("VELNOR_ROOT", root.c_str(), 1);
    const std::string scanPort = fsprotocol::PortPath(fsprotocol::PortKind::Query);
    const std::string timeout = std::to_string(scanTimeout.count());
    std::vector<std::string> arguments{program, "--scan-timeout", timeout};
    for (const std::string& mount : mounts) {
        arguments.push_back("--mount");
        arguments.push_back(mount);
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (descriptorLimit != 0) {
            rlimit limit{descriptorLimit, descriptorLimit};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
        }
        if (!log_.empty()) {
            const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) ::_exit(126);
            ::unsetenv("JOURNAL_STREAM");
        }
        ::execv(program.c_str(), argv.data());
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

int DaemonProcess::Descriptors() const {
    int count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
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

namespace {

// In a child: a mount namespace of its own, its mounts private to it.
bool EnterOwnMountNamespace() {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

int ExitStatusOf(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

pid_t StartOpenInChild(const std::string& path, Namespace where, uid_t as) {
    pid_t child = ::fork();
    if (child == 0) {
        if (where == Namespace::Own && !EnterOwnMountNamespace()) ::_exit(125);
        if (as != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(as) != 0 || ::setuid(as) != 0)) ::_exit(124);
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ::_exit(fd >= 0 ? 0 : (errno & 0x7f));
    }
    return child;
}

int WaitOpen(pid_t child, std::chrono::milliseconds limit) {
    if (child < 0) return errno;
    int status = 0;
    bool ended = WaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, limit);
    if (!ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int OpenInChild(const std::string& path, int flags, Namespace where) {
    pid_t child = ::fork();
    if (child == 0) {
        if (where == Namespace::Own && !EnterOwnMountNamespace()) ::_exit(125);
        int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        ::_exit(fd >= 0 ? 0 : (errno & 0x7f));
    }
    if (child < 0) return errno;
    return ExitStatusOf(child);
}

int OpenInOverlayRoot(const std::string& layers, const std::string& inside) {
    for (const char* folder : {"lower", "upper", "work", "root"})
        std::filesystem::create_directories(layers + "/" + folder);
    // Made before the fork: a child of a process with threads must not allocate.
    const std::string options = "lowerdir=" + layers + "/lower,upperdir=" + layers +
                                "/upper,workdir=" + layers + "/work";
    const std::string root = layers + "/root";
    pid_t child = ::fork();
    if (child == 0) {
        if (!EnterOwnMountNamespace() ||
            ::mount("overlay", root.c_str(), "overlay", 0, options.c_str()) != 0 ||
            ::chroot(root.c_str()) != 0 || ::chdir("/") != 0) {
            ::_exit(126);
        }
        int fd = ::open(inside.c_str(), O_RDONLY | O_CLOEXEC);
        ::_exit(fd >= 0 ? 0 : (errno & 0x7f));
    }
    if (child < 0) return errno;
    const int status = ExitStatusOf(child);
    return status == 126 ? -1 : status;
}

std::vector<std::string> DeepFolders(const std::string& base, size_t length) {
    std::vector<std::string> folders;
    size_t total = base.size();
    while (total <= length) {
        folders.push_back(std::string(200, char('a' + folders.size() % 26)));
        total += 201;
    }
    return folders;
}

bool WriteBelow(const std::string& base, const std::vector<std::string>& folders,
                const std::string& name, const std::string& bytes) {
    int dir = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (const std::string& folder : folders) {
        ::mkdirat(dir, folder.c_str(), 0755);
        const int next = ::openat(dir, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(dir);
        dir = next;
        if (dir < 0) return false;
    }
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::close(dir);
    if (fd < 0) return false;
    const bool written = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    return ::close(fd) == 0 && written;
}

int OpenBelowInChild(const std::string& base, const std::vector<std::string>& folders,
                     const std::string& name) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(base.c_str()) != 0) ::_exit(126);
        for (const std::string& folder : folders) {
            if (::chdir(folder.c_str()) != 0) ::_exit(126);
        }
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        ::_exit(fd >= 0 ? 0 : (errno & 0x7f));
    }
    if (child < 0) return errno;
    return ExitStatusOf(child);
}

std::vector<std::string> FanotifyMarks(pid_t pid) {
    std::vector<std::string> marks;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(proc + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(it->path(), unreadable) != "anon_inode:[fanotify]") continue;
        std::ifstream info(proc + "/fdinfo/" + it->path().filename().string());
        for (std::string line; std::getline(info, line);) {
            if (line.rfind("fanotify ", 0) == 0 && line.find("mflags:") != std::string::npos) marks.push_back(line);
        }
    }
    return marks;
}

bool HoldsMarkOf(pid_t pid, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // The kernel's own encoding of the device: major above the 20 bits of the minor.
    char mark[80];
    std::snprintf(mark, sizeof mark, "fanotify ino:%lx sdev:%x ", static_cast<unsigned long>(st.st_ino),
                  major(st.st_dev) << 20 | minor(st.st_dev));
    for (const std::string& line : FanotifyMarks(pid)) {
        if (line.rfind(mark, 0) == 0) return true;
    }
    return false;
}

bool WriteText(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return written;
}

int RefusedInChildNamespace(const std::string& point, const std::string& name, const std::string& bytes,
                            std::chrono::milliseconds limit) {
    // Made before the fork: a child of a process with threads must not allocate.
    const std::string file = point + "/" + name;
    const pid_t child = ::fork();
    if (child == 0) {
        // Root of a user namespace of its own, mapped to root, with its own mounts.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !WriteText("/proc/self/setgroups", "deny") ||
            !WriteText("/proc/self/uid_map", "0 0 1") || !WriteText("/proc/self/gid_map", "0 0 1") ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ::_exit(1);
        }
        if (::mount("child-tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0) ::_exit(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || ::close(fd) != 0)
            ::_exit(3);
        // The opener is born in the namespace, as a container's processes are.
        const pid_t opener = ::fork();
        if (opener == 0) {
            const bool refused = WaitFor(
                [&] {
                    const int opened = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                    if (opened >= 0) ::close(opened);
                    return opened < 0 && errno == EPERM;
                },
                limit);
            ::_exit(refused ? 0 : 4);
        }
        ::_exit(opener > 0 && ExitStatusOf(opener) == 0 ? 0 : 4);
    }
    if (child < 0) return errno;
    const int status = ExitStatusOf(child);
    return status == 4 ? -1 : status;
}

MappedWriter::MappedWriter(const std::string& folder, const std::string& file, uid_t uid, const std::string& bytes,
                           bool touch, bool keep) {
    int ready[2], end[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(end, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(ready[0]);
        ::close(end[1]);
        // Reached from the folder: the test's own root need not be open to the user.
        if (::chdir(folder.c_str()) != 0) ::_exit(1);
        if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) ::_exit(3);
        struct stat st {};
        void* map = ::fstat(fd, &st) == 0
                        ? ::mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                        : MAP_FAILED;
        if (map == MAP_FAILED || bytes.size() > size_t(st.st_size)) ::_exit(4);
        std::memcpy(map, bytes.data(), bytes.size());
        if (touch && ::futimens(fd, nullptr) != 0) ::_exit(5);
        const char one = 1;
        if (::write(ready[1], &one, 1) != 1) ::_exit(6);
        if (!keep) ::_exit(0);
        char byte;
        [[maybe_unused]] ssize_t rc = ::read(end[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(end[0]);
    ready_.Reset(ready[0]);
    end_.Reset(end[1]);
}

bool MappedWriter::Wrote() {
    pollfd ready{ready_.Get(), POLLIN, 0};
    char byte = 0;
    return pid_ > 0 && ::poll(&ready, 1, 20000) == 1 && ::read(ready_.Get(), &byte, 1) == 1 && byte == 1;
}

int MappedWriter::Wait() {
    if (pid_ <= 0) return -1;
    end_.Reset();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int PutUnderProgramFolderInOwnNamespace(const std::string& root, uid_t uid, const std::string& point,
                                        const std::string& program, const std::string& name,
                                        const std::string& bytes, bool open) {
    const std::string probe = point + "/probe.bin", file = program + "/" + name;
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(root.c_str()) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(1);
        // Its own /proc files stay its own to write.
        ::prctl(PR_SET_DUMPABLE, 1);
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(int(UserNamespace::Refused));
        const auto write = [](const char* path, const std::string& text) {
            const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
            const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
            if (fd >= 0) ::close(fd);
            return written;
        };
        const std::string map = "0 " + std::to_string(uid) + " 1";
        if (!write("/proc/self/setgroups", "deny") || !write("/proc/self/uid_map", map) ||
            !write("/proc/self/gid_map", map))
            ::_exit(int(UserNamespace::Refused));
        // Born in the namespace, as a container's processes are: the namespace is found by
        // its processes.
        const pid_t inside = ::fork();
        if (inside == 0) {
            const auto put = [](const std::string& path, const std::string& text) {
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
                return fd >= 0 && ::close(fd) == 0 && written;
            };
            if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("user-tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0)
                ::_exit(2);
            if (!put(probe, "some EVIL bytes")) ::_exit(3);
            const bool watched = WaitFor([&] {
                const int opened = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
                if (opened >= 0) ::close(opened);
                return opened < 0 && errno == EPERM;
            });
            if (!watched) ::_exit(4);
            if (::mount(point.c_str(), program.c_str(), nullptr, MS_MOVE, nullptr) != 0) ::_exit(5);
            if (!put(file, bytes)) ::_exit(3);
            if (!open) ::_exit(int(UserNamespace::Written));
            const int opened = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            ::_exit(opened < 0 && errno == EPERM ? int(UserNamespace::Judged) : int(UserNamespace::Passed));
        }
        int status = 0;
        ::waitpid(inside, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace fsfilter_testing
