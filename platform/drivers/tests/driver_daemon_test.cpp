#include "platform/driver_daemon.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/testing/spawn.h"
#include "platform/testing/temp_folder.h"
#include "platform/unique_fd.h"

namespace {

using namespace platform::drivers;

class DriverFolderTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("VELNOR_ROOT", root_.Path().c_str(), 1); }
    void TearDown() override { ::unsetenv("VELNOR_ROOT"); }
    mode_t Mode() {
        struct stat st {};
        EXPECT_EQ(::lstat(DriverFolder().c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    testing_support::TempFolder root_;
};

TEST_F(DriverFolderTest, MadeAndRepairedToOwnerOnly) {
    EXPECT_EQ(DriverFolder(), root_.Path() + "/run/velnor/drivers");
    ASSERT_EQ(EnsureDriverFolder(), 0);
    EXPECT_EQ(Mode(), 0700u);
    ASSERT_EQ(::chmod(DriverFolder().c_str(), 0755), 0);
    ASSERT_EQ(EnsureDriverFolder(), 0);
    EXPECT_EQ(Mode(), 0700u);
}

TEST_F(DriverFolderTest, LinkInItsPlaceIsRefused) {
    ASSERT_EQ(::mkdir((root_.Path() + "/run").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root_.Path() + "/run/velnor").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root_.Path() + "/elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((root_.Path() + "/elsewhere").c_str(), DriverFolder().c_str()), 0);
    EXPECT_EQ(EnsureDriverFolder(), EPERM);
    EXPECT_NE(WriteReady("vtest"), 0);
}

// A SIGTERM that comes while the daemon is still being made ends it as soon as it serves,
// rather than being lost and leaving it running until it is killed. Sent by the process that
// started the daemon it is a stop for good (0; 1 when it came before the readiness); sent by
// any other it is a failure, 128 + the signal, for the supervisor to start it again.
TEST_F(DriverFolderTest, AStopAskedWhileTheDaemonIsMadeEndsItOnceItServes) {
    struct UntilStopped final : ServedDaemon {
        platform::UniqueFd stop{::eventfd(0, EFD_CLOEXEC)};
        int Run() override {
            uint64_t value = 0;
            return ::read(stop.Get(), &value, sizeof value) == sizeof value ? 0 : 1;
        }
        void Stop() override {
            const uint64_t one = 1;
            (void)!::write(stop.Get(), &one, sizeof one);
        }
    };
    for (const bool byStarter : {true, false}) {
        SCOPED_TRACE(byStarter ? "sent by its starter" : "sent by another process");
        int making[2];
        ASSERT_EQ(::pipe(making), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(20);  // a lost stop ends here, as a failure, not as a hung test
            _exit(ServeDaemon("vtest", "the test daemon", true, [&](std::string&, bool&) {
                // Being made: the stop comes now (held back until the wait, which returns
                // once the handler has run).
                sigset_t term, before;
                sigemptyset(&term);
                sigaddset(&term, SIGTERM);
                ::sigprocmask(SIG_BLOCK, &term, &before);
                (void)!::write(making[1], "m", 1);
                sigset_t waiting = before;
                sigdelset(&waiting, SIGTERM);
                ::sigsuspend(&waiting);
                ::sigprocmask(SIG_SETMASK, &before, nullptr);
                return std::unique_ptr<ServedDaemon>(std::make_unique<UntilStopped>());
            }));
        }
        char made = 0;
        ASSERT_EQ(::read(making[0], &made, 1), 1);
        ::close(making[0]);
        ::close(making[1]);
        if (byStarter) {
            ASSERT_EQ(::kill(child, SIGTERM), 0);
        } else {
            ASSERT_EQ(testing_support::RunToEnd({"kill", "-TERM", std::to_string(child)}).status, 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        if (byStarter) {
            // The readiness may or may not have been written before the stop was seen.
            EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1) << WEXITSTATUS(status);
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
        }
        EXPECT_NE(::access(ReadyPath("vtest").c_str(), F_OK), 0);
    }
}

TEST_F(DriverFolderTest, ReadinessFileHoldsOurIdAndOnlyWeRemoveIt) {
    ASSERT_EQ(WriteReady("vtest"), 0);
    std::ifstream in(ReadyPath("vtest"));
    pid_t written = 0;
    in >> written;
    EXPECT_EQ(written, ::getpid());
    // A newer instance's file stays.
    std::ofstream(ReadyPath("vtest")) << (::getpid() + 1) << "\n";
    RemoveReady("vtest");
    EXPECT_EQ(::access(ReadyPath("vtest").c_str(), F_OK), 0);
    ASSERT_EQ(WriteReady("vtest"), 0);
    RemoveReady("vtest");
    EXPECT_NE(::access(ReadyPath("vtest").c_str(), F_OK), 0);
}

TEST(DaemonUnitTest, StopsBeforeTheServiceAndIsNotRestartedWhenUnavailable) {
    DaemonDescription daemon = DaemonBeside("/opt/VELNOR/Granite", "vprocguard", "Velnor Process Guard");
    EXPECT_EQ(daemon.runner, "/opt/VELNOR/Granite/velnor-service-runner");
    auto unit = DaemonUnit(daemon);
    std::string text = platform::service::UnitText(unit);
    for (const char* line : {"After=local-fs.target network.target VelnorService.service\n",
                             "Restart=always\n", "RestartPreventExitStatus=3\n",
                             "ExecStart=/opt/VELNOR/Granite/vprocguard\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
}

// Connects to an abstract socket as the given uid (in a child) and reports what the
// server side sees.
bool PeerSeenAsRoot(uid_t clientUid) {
    platform::UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string name = "velnor-peer-test-" + std::to_string(::getpid());
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    EXPECT_EQ(::bind(server.Get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(server.Get(), 1), 0);
    pid_t child = ::fork();
    if (child == 0) {
        if (::setresuid(clientUid, clientUid, clientUid) != 0) ::_exit(1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) ::_exit(1);
        char byte;
        [[maybe_unused]] ssize_t n = ::read(fd, &byte, 1);  // until the server has looked
        ::_exit(0);
    }
    platform::UniqueFd client(::accept4(server.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    bool root = client && PeerIsRoot(client.Get());
    client.Reset();
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return root;
}

TEST(PeerTest, OnlyRootPeersAreRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    EXPECT_TRUE(PeerSeenAsRoot(0));
    EXPECT_FALSE(PeerSeenAsRoot(65534));
    EXPECT_FALSE(PeerIsRoot(-1));
}

}  // namespace
