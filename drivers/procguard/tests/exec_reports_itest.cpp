// The guard daemon with its BPF programs on a test root, in a network namespace of the
// test's own: programs started from a memfd, from a mount in no namespace and from a file
// system nobody watches are reported (the process, its start, the file, and why); programs
// whose file system, mount or inode carries an open-permission watch are not, nor programs
// started outside the daemon's network namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/mount.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "platform/driver_daemon.h"
#include "platform/testing/cpu_ticks.h"
#include "platform/testing/private_network.h"
#include "platform/testing/spawn.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wait_until.h"
#include "platform/unique_fd.h"
#include "procguard/exec_reports.h"

#ifndef VPROCGUARD_PROGRAM
// A build without the guard program (no libbpf, bpftool or kernel types at build time).
#define VPROCGUARD_PROGRAM ""
#endif

namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;
using procguard::ExecReport;

std::string ProgramBytes() {
    return testing_support::ReadWholeFile(std::filesystem::canonical("/bin/true"));
}

bool WriteAll(int fd, const std::string& bytes) {
    return ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
}

// A fanotify group of the test's own with an open-permission watch, each open allowed by a
// thread of its own; the watch goes with the object.
class PermissionWatch {
  public:
    PermissionWatch(unsigned markFlags, const std::string& path)
        : group_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC)) {
        if (!group_ || ::fanotify_mark(group_.Get(), FAN_MARK_ADD | markFlags, FAN_OPEN_PERM,
                                       AT_FDCWD, path.c_str()) != 0) {
            error_ = std::string("fanotify: ") + std::strerror(errno);
            return;
        }
        answering_ = std::thread([this] { Answer(); });
    }
    ~PermissionWatch() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t rc = ::write(stop_.Get(), &one, sizeof one);
        if (answering_.joinable()) answering_.join();
    }
    const std::string& Error() const { return error_; }

  private:
    void Answer() {
        pollfd fds[2] = {{group_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
        while (::poll(fds, 2, -1) >= 0 && fds[1].revents == 0) {
            alignas(fanotify_event_metadata) char buffer[4096];
            const ssize_t got = ::read(group_.Get(), buffer, sizeof buffer);
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = got; FAN_EVENT_OK(event, left);
                 event = FAN_EVENT_NEXT(event, left)) {
                const fanotify_response allow{event->fd, FAN_ALLOW};
                [[maybe_unused]] ssize_t rc = ::write(group_.Get(), &allow, sizeof allow);
                ::close(event->fd);
            }
        }
    }

    UniqueFd group_;
    UniqueFd stop_{::eventfd(0, EFD_CLOEXEC)};
    std::thread answering_;
    std::string error_;
};

class ExecReportsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string(VPROCGUARD_PROGRAM).empty()) GTEST_SKIP() << "vprocguard is not built here";
        if (::geteuid() != 0) GTEST_SKIP() << "the guard needs root";
        const auto check =
            testing_support::RunToEnd({VPROCGUARD_PROGRAM, "--check", "--program", service_});
        if (check.status == platform::drivers::kExitUnavailable)
            GTEST_SKIP() << "BPF-LSM is not available here: " << check.output;
        ASSERT_EQ(check.status, 0) << check.output;
        ASSERT_TRUE(network_.Made()) << network_.Error();
        // A memory file system in a mount namespace of the test's own: nobody watches it.
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        ASSERT_EQ(::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=16m"), 0)
            << std::strerror(errno);
        mounted_ = true;
        program_ = mount_ + "/program";
        UniqueFd file(::open(program_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
        ASSERT_TRUE(file && WriteAll(file.Get(), bytes_));

        ::setenv("VELNOR_ROOT", root_.Path().c_str(), 1);
        testing_support::SpawnOptions options;
        options.environment = {{"VELNOR_ROOT", root_.Path()}};
        options.network = &network_;
        daemon_ = testing_support::Spawn({VPROCGUARD_PROGRAM, "--program", service_}, options);
        ASSERT_TRUE(testing_support::WaitUntil(
            [&] { return platform::drivers::ReadyPid("vprocguard") > 0; }, 60s));
        ASSERT_TRUE(testing_support::WaitUntil([&] { return Connect(); }, 10s))
            << std::strerror(errno);
    }
    void TearDown() override {
        port_.Reset();
        if (daemon_.Pid() > 0) EXPECT_EQ(daemon_.Stop(), 0);
        if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
        ::unsetenv("VELNOR_ROOT");
    }

    bool Connect() {
        UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = procguard::ReportPortPath();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return false;
        timeval limit{30, 0};
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        port_ = std::move(fd);
        return true;
    }

    struct Ran {
        pid_t pid = -1;
        uint64_t startTicks = 0;
        int status = -1;
    };
    // Executes the program `name` names under `folder` (the descriptor's own file when name
    // is empty) in a child, inside the daemon's network namespace unless `outside`; returns
    // once the child ended, with its start read before it was reaped.
    Ran Run(int folder, const char* name, bool outside = false) {
        const char* argv[] = {"program", nullptr};
        const int flags = *name == '\0' ? AT_EMPTY_PATH : 0;
        Ran ran;
        ran.pid = ::fork();
        if (ran.pid == 0) {
            if (!outside && !network_.Enter()) ::_exit(126);
            ::syscall(SYS_execveat, folder, name, argv, environ, flags);
            ::_exit(127);
        }
        siginfo_t info{};
        ::waitid(P_PID, id_t(ran.pid), &info, WEXITED | WNOWAIT);
        ran.startTicks = testing_support::StartTicks(ran.pid);
        ::waitpid(ran.pid, &ran.status, 0);
        return ran;
    }
    // The reports until the one of process `pid`, which is the last.
    std::vector<ExecReport> ReportsUntil(pid_t pid) {
        std::vector<ExecReport> reports;
        for (;;) {
            uint8_t bytes[procguard::kMaxRecord + 1];
            const ssize_t got = ::recv(port_.Get(), bytes, sizeof bytes, 0);
            if (got <= 0) {
                ADD_FAILURE() << "no report of process " << pid;
                return reports;
            }
            auto record = procguard::DecodeRecord(std::span<const uint8_t>(bytes, size_t(got)));
            if (!record || record->kind != procguard::RecordKind::Exec) continue;
            reports.push_back(record->exec);
            if (record->exec.processId == uint32_t(pid)) return reports;
        }
    }
    UniqueFd Memfd() {
        UniqueFd fd(
            int(::syscall(SYS_memfd_create, "guard-test", MFD_CLOEXEC | 0x0010 /* MFD_EXEC */)));
        if (!fd && errno == EINVAL)
            fd.Reset(int(::syscall(SYS_memfd_create, "guard-test", MFD_CLOEXEC)));
        if (fd) WriteAll(fd.Get(), bytes_);
        return fd;
    }
    static bool MemfdExecRefused() {
        return testing_support::ReadWholeFile("/proc/sys/vm/memfd_noexec").starts_with("2");
    }

    testing_support::TempFolder root_;
    std::string service_ = root_.WriteFile("service", "not run");
    std::string mount_ = [this] {
        std::filesystem::create_directories(root_.Join("mnt"));
        return root_.Join("mnt");
    }();
    std::string bytes_ = ProgramBytes();
    std::string program_;
    bool mounted_ = false;
    testing_support::PrivateNetwork network_;
    testing_support::Process daemon_;
    UniqueFd port_;
};

TEST_F(ExecReportsTest, ProgramsTheFileFilterCouldNotHaveJudgedAreReportedWithWhy) {
    struct Case {
        const char* where;
        std::function<UniqueFd(std::string* name, std::string* skip)> make;
        uint32_t reasons;
    };
    const Case cases[] = {
        {"a memfd",
         [&](std::string*, std::string* skip) {
             if (MemfdExecRefused()) *skip = "vm.memfd_noexec refuses memfd programs";
             return Memfd();
         },
         procguard::kInternalMount | procguard::kUnwatched},
        {"a file system nobody watches",
         [&](std::string* name, std::string*) {
             *name = program_;
             return UniqueFd(::open("/", O_PATH | O_CLOEXEC));
         },
         procguard::kUnwatched},
        {"a mount in no namespace",
         [&](std::string* name, std::string* skip) {
             UniqueFd context(int(::syscall(SYS_fsopen, "tmpfs", 0)));
             UniqueFd mount;
             if (context && ::syscall(SYS_fsconfig, context.Get(), FSCONFIG_CMD_CREATE, nullptr,
                                      nullptr, 0) == 0)
                 mount.Reset(int(::syscall(SYS_fsmount, context.Get(), 0, 0)));
             if (!mount) {
                 *skip = std::string("no detached mount here: ") + std::strerror(errno);
                 return mount;
             }
             UniqueFd file(::openat(mount.Get(), "program", O_WRONLY | O_CREAT | O_CLOEXEC, 0755));
             EXPECT_TRUE(file && WriteAll(file.Get(), bytes_));
             *name = "program";
             return mount;
         },
         procguard::kDetachedMount | procguard::kUnwatched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        std::string name, skip;
        UniqueFd folder = c.make(&name, &skip);
        if (!skip.empty()) {
            std::printf("[  SKIPPED ] %s: %s\n", c.where, skip.c_str());
            continue;
        }
        ASSERT_TRUE(folder);
        const Ran ran = Run(folder.Get(), name.c_str());
        ASSERT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0) << ran.status;
        const std::vector<ExecReport> reports = ReportsUntil(ran.pid);
        ASSERT_FALSE(reports.empty());
        const ExecReport& report = reports.back();
        EXPECT_EQ(report.reasons, c.reasons);
        EXPECT_EQ(report.userId, ::getuid());
        EXPECT_EQ(report.startTime / (1'000'000'000ull / uint64_t(::sysconf(_SC_CLK_TCK))),
                  ran.startTicks);
        struct stat file {};
        ASSERT_EQ(::fstatat(folder.Get(), name.c_str(), &file, name.empty() ? AT_EMPTY_PATH : 0),
                  0);
        EXPECT_EQ(report.deviceMajor, major(file.st_dev));
        EXPECT_EQ(report.deviceMinor, minor(file.st_dev));
        EXPECT_EQ(report.inode, uint64_t(file.st_ino));
    }
}

TEST_F(ExecReportsTest, ProgramsUnderAnOpenWatchOrOutsideTheNamespaceAreNotReported) {
    if (MemfdExecRefused())
        GTEST_SKIP() << "vm.memfd_noexec refuses the memfd program that marks the end";
    struct Case {
        const char* where;
        std::optional<unsigned> mark;  // the watch's kind; none: no watch
        bool outside;
    } cases[] = {
        {"a watched file system", FAN_MARK_FILESYSTEM, false},
        {"a watched mount", FAN_MARK_MOUNT, false},
        {"a watched inode", FAN_MARK_INODE, false},
        {"outside the daemon's network namespace", std::nullopt, true},
    };
    UniqueFd root(::open("/", O_PATH | O_CLOEXEC));
    UniqueFd marker = Memfd();
    ASSERT_TRUE(marker);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        std::optional<PermissionWatch> watch;
        if (c.mark) {
            watch.emplace(*c.mark, *c.mark == FAN_MARK_INODE ? program_ : mount_);
            ASSERT_EQ(watch->Error(), "");
        }
        const Ran unreported = Run(root.Get(), program_.c_str(), c.outside);
        ASSERT_TRUE(WIFEXITED(unreported.status) && WEXITSTATUS(unreported.status) == 0);
        // A program that is reported, started after it: its report comes after any of the
        // first one's.
        const Ran last = Run(marker.Get(), "");
        for (const ExecReport& report : ReportsUntil(last.pid))
            EXPECT_NE(report.processId, uint32_t(unreported.pid));
    }
}

}  // namespace
