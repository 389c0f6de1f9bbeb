// Programs started where the file filter does not see, in the real service with its real
// process guard (BPF-LSM) on a test root, in a network namespace of its own: a program whose
// content the test's signature set lists, executed from a memfd in the service's namespace,
// is ended and reported to clients as a real-time detection, with no file to quarantine;
// the same program with other bytes, not listed, runs on.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "ipc/testing/service_session.h"
#include "platform/testing/digests.h"
#include "platform/testing/spawn.h"
#include "platform/testing/temp_folder.h"
#include "platform/unique_fd.h"

namespace {

using namespace service_session;
using platform::UniqueFd;

const std::string kThreat = "Test.Started.Program";

// A program that waits, made unique by bytes after its end (which it never reads), so that
// the signature set never names a file of the machine.
std::string ProgramWith(const std::string& tail) {
    return testing_support::ReadWholeFile(fs::canonical("/bin/sleep")) +
           "\nvelnor started program test: " + tail + "\n";
}

// A memfd holding `bytes`, executed by a child in the service's network namespace (where the
// guard of a test root looks); ended and reaped with the object.
class MemfdProgram {
  public:
    MemfdProgram(const std::string& name, const std::string& bytes,
                 const testing_support::PrivateNetwork& network) {
        UniqueFd memfd(
            int(::syscall(SYS_memfd_create, name.c_str(), MFD_CLOEXEC | 0x0010 /* MFD_EXEC */)));
        if (!memfd && errno == EINVAL)
            memfd.Reset(int(::syscall(SYS_memfd_create, name.c_str(), MFD_CLOEXEC)));
        if (!memfd || ::write(memfd.Get(), bytes.data(), bytes.size()) != ssize_t(bytes.size()))
            return;
        const char* argv[] = {"sleep", "1000", nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!network.Enter()) ::_exit(126);
            ::syscall(SYS_execveat, memfd.Get(), "", argv, environ, AT_EMPTY_PATH);
            ::_exit(127);
        }
        // Started once it runs the memfd (or has ended already: judged at once).
        Eventually([&] { return ExeName().starts_with("/memfd:" + name) || Ended(); },
                   std::chrono::seconds(30));
    }
    ~MemfdProgram() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t Pid() const { return pid_; }
    std::string ExeName() const {
        std::error_code ignored;
        return fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ignored).string();
    }
    // True once it ended by SIGKILL (reaped then).
    bool Killed() {
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Ended, and not reaped yet.
    bool Ended() const {
        siginfo_t info{};
        return ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
    }

  private:
    pid_t pid_ = -1;
};

class StartedProgramsServiceTest : public DispatcherTest {
  protected:
    void SetUp() override {
#if !defined(VELNOR_DEFAULT_SIGNATURES) || !defined(VELNOR_SIGMAKE_PROGRAM)
        GTEST_SKIP() << "built without the bundled signature set or the signature tools";
#else
        if (::geteuid() != 0) GTEST_SKIP() << "the service and its guard need root";
        if (!fs::exists(kBin + "/vprocguard")) GTEST_SKIP() << "vprocguard is not built here";
        const auto check =
            testing_support::RunToEnd({kBin + "/vprocguard", "--check", "--program", kProgram});
        if (check.status == 3) GTEST_SKIP() << "BPF-LSM is not available here: " << check.output;
        ASSERT_EQ(check.status, 0) << check.output;
        if (testing_support::ReadWholeFile("/proc/sys/vm/memfd_noexec").starts_with("2"))
            GTEST_SKIP() << "vm.memfd_noexec refuses memfd programs";
        DispatcherTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(client_.Connect());
        ASSERT_TRUE(SignaturesLoaded(client_)) << ServiceLog();
        ASSERT_TRUE(Eventually(
            [&] {
                return ServiceLog().find("vprocguard: program starts are judged") !=
                       std::string::npos;
            },
            std::chrono::seconds(60)))
            << ServiceLog();
#endif
    }
    // The bundled set, its main set made again with one more entry: the listed program.
    void BeforeServiceStart() override {
#if defined(VELNOR_DEFAULT_SIGNATURES) && defined(VELNOR_SIGMAKE_PROGRAM)
        InstallSignatures(root_, VELNOR_DEFAULT_SIGNATURES);
        const fs::path signatures = fs::path(root_) / "var/lib/VELNOR/Granite/Signatures";
        for (const auto& entry : fs::directory_iterator(signatures)) {
            if (entry.path().filename().string().starts_with("gms")) fs::remove(entry.path());
        }
        std::string md5 = testing_support::Md5Hex(listed_);
        std::transform(md5.begin(), md5.end(), md5.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        const std::string list = root_ + "/gms.txt";
        std::ofstream(list) << testing_support::ReadWholeFile(std::string(VELNOR_SOURCE_DIR) +
                                                              "/engine/scanning/defaults/gms.txt")
                            << md5 << " * " << kThreat << "\n";
        const std::string make = std::string(VELNOR_SIGMAKE_PROGRAM) + " --set gms --out " +
                                 signatures.string() + " " + list + " >/dev/null && echo made";
        ASSERT_EQ(testing_support::RunCommand(make), "made\n");
#endif
    }

    std::string listed_ = ProgramWith("listed");
    std::string unlisted_ = ProgramWith("not listed");
    Client client_;
};

TEST_F(StartedProgramsServiceTest, AListedProgramStartedFromAMemfdIsEndedAndReported) {
    ASSERT_TRUE(client_.Synchronize());
    // Reports are judged in the order the programs started: the clean one is judged first.
    MemfdProgram unlisted("velnor-unlisted", unlisted_, network_);
    ASSERT_GT(unlisted.Pid(), 0);
    MemfdProgram listed("velnor-listed", listed_, network_);
    ASSERT_GT(listed.Pid(), 0);

    ASSERT_TRUE(Eventually([&] { return listed.Killed(); }, std::chrono::seconds(60)))
        << ServiceLog();
    std::shared_ptr<ServiceFileEndEventArgument> heard;
    client_.EventsUntil([&](const ServiceEvent& e) {
        auto file = e.ArgumentAs<ServiceFileEndEventArgument>();
        if (e.Kind == EK::FileEnd && file && file->Path.starts_with(u"/memfd:velnor-listed"))
            heard = file;
        return heard != nullptr;
    });
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->Type, 2);
    EXPECT_TRUE(heard->IsInfected);
    EXPECT_EQ(platform::ToUtf8(heard->ThreatName), kThreat);
    EXPECT_EQ(heard->Action, 4) << "nothing is done to a file that has no name";
    EXPECT_TRUE(heard->QuarantineId.empty());
    EXPECT_TRUE(Eventually(
        [&] {
            return ServiceLog().find("no file to quarantine (a memory file)") != std::string::npos;
        },
        std::chrono::seconds(10)))
        << ServiceLog();
    EXPECT_TRUE(unlisted.Running()) << ServiceLog();
}

}  // namespace
