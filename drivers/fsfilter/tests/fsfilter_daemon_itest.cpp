// The daemon on a memory file system of the test's own (private mount namespace), with a
// scan client written here against the port protocol: a process of its own that asks for
// the groups and reads them through the filter's open reader, refusing a file whose
// content says EVIL. Opens come from child processes, since the reader's own process is
// never held.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <linux/netlink.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fsreader/open_reader.h"
#include "fsprotocol/protocol.h"
#include "platform/registry.h"
#include "platform/spin_policy.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "support/mount_storm.h"
#include "support/private_tmpfs.h"

namespace {

using namespace std::chrono_literals;
using namespace fsprotocol;
using namespace fsreader;
using fsfilter_testing::WaitFor;
using platform::UniqueFd;

UniqueFd Connect(fsprotocol::PortKind kind, const std::array<std::u16string, 5>& paths,
                 pid_t* peer = nullptr) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = PortPath(kind);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    if (peer != nullptr) {
        ucred credentials{};
        socklen_t size = sizeof credentials;
        ::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size);
        *peer = credentials.pid;
    }
    fsprotocol::Record connect{uint32_t(Tag::Connect), 0, 0,
                               EncodeConnectContext({static_cast<uint32_t>(kind), paths})};
    Record result;
    if (fsprotocol::SendRecord(fd.Get(), connect) != 0 ||
        fsprotocol::ReceiveRecord(fd.Get(), &result, nullptr) != 0 || result.status != 0)
        return {};
    return fd;
}

// The scan client: a process of its own, so that no opener the test forks has its groups
// or its connection. It asks for the groups (command 4) and reads them through the open
// reader, judging EVIL infected; told to hold, it leaves the opens it reads unjudged; told
// to be silent, it answers no probe (as a stopped one would not). It drops the groups when
// its connection ends, and is killed when the test is done with it.
class ReaderProcess {
  public:
    explicit ReaderProcess(const std::array<std::u16string, 5>& paths) {
        shared_ = static_cast<Shared*>(
            ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        int ready[2];
        if (shared_ == MAP_FAILED || ::pipe2(ready, O_CLOEXEC) != 0) return;
        new (shared_) Shared();
        started_ = std::chrono::steady_clock::now();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(ready[0]);
            Serve(paths, ready[1]);
            ::_exit(0);
        }
        ::close(ready[1]);
        char reads = 0;
        reads_ = ::read(ready[0], &reads, 1) == 1 && reads == 1;
        took_ = std::chrono::steady_clock::now() - started_;
        ::close(ready[0]);
    }
    ~ReaderProcess() { Kill(); }
    // Killed, as a crash ends it: what it held goes with its process.
    void Kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (shared_ != MAP_FAILED) ::munmap(shared_, sizeof(Shared));
        shared_ = static_cast<Shared*>(MAP_FAILED);
    }
    pid_t Pid() const { return pid_; }
    // It has the groups, and how long the asking took.
    bool Reads() const { return reads_; }
    std::chrono::steady_clock::duration TookToRead() const { return took_; }
    void Hold(bool hold) { shared_->holding = hold; }
    void Silent() { shared_->silent = true; }
    int Held() const { return shared_->held; }
    int Judged() const { return shared_->judged; }
    // Its connection ended and it dropped the groups.
    bool Dropped() const { return shared_->dropped; }

  private:
    struct Shared {
        std::atomic<bool> holding{false}, silent{false}, dropped{false};
        std::atomic<int> held{0}, judged{0};
    };

    static fsprotocol::Verdict Judge(int fd) {
        char bytes[64] = {};
        const ssize_t got = ::pread(fd, bytes, sizeof bytes - 1, 0);
        return got > 0 && std::strstr(bytes, "EVIL") != nullptr ? fsprotocol::Verdict::Infected
                                                                : fsprotocol::Verdict::Clean;
    }

    void ReadGroup(fsreader::OpenReader& reader, fsprotocol::Group group,
                   std::atomic<bool>& ended) {
        std::vector<fsreader::OpenReader::Open> kept;
        while (!ended) {
            pollfd ready{reader.GroupFd(group), POLLIN, 0};
            if (::poll(&ready, 1, 50) != 1) continue;
            std::vector<fsreader::OpenReader::Open> opens;
            reader.Drain(group, &opens);
            for (const fsreader::OpenReader::Open& open : opens) {
                if (shared_->holding) {
                    kept.push_back(open);
                    ++shared_->held;
                    continue;
                }
                if (std::optional<OpenReader::Judging> judging = reader.Take(open)) {
                    const fsprotocol::Verdict verdict = Judge(judging->Fd());
                    reader.Answer(std::move(*judging), verdict);
                }
                ++shared_->judged;
            }
        }
    }

    void Serve(const std::array<std::u16string, 5>& paths, int ready) {
        pid_t daemon = 0;
        const UniqueFd scan = Connect(fsprotocol::PortKind::Scan, paths, &daemon);
        const UniqueFd abort = Connect(fsprotocol::PortKind::Abort, {});
        const auto body =
            fsprotocol::EncodeCommand({uint32_t(fsprotocol::CommandCode::ReadOpens), 0, 0, 0});
        fsprotocol::Record result;
        std::vector<UniqueFd> groups;
        const bool asked =
            scan && abort &&
            fsprotocol::SendRecord(
                scan.Get(),
                {uint32_t(fsprotocol::Tag::Command), 0, 1, {body.begin(), body.end()}}) == 0 &&
            fsprotocol::ReceiveRecord(scan.Get(), &result, &groups) == 0 &&
            result.tag == uint32_t(fsprotocol::Tag::CommandResult) && result.status == 0 &&
            groups.size() == fsprotocol::kHandOverGroups;
        const auto handOver = fsprotocol::DecodeHandOver(result.body);
        std::unique_ptr<fsreader::OpenReader> reader;
        if (asked && handOver) {
            fsreader::OpenReaderOptions options;
            options.passed = {::getpid(), daemon};
            options.scanTimeout = std::chrono::milliseconds(handOver->scanTimeoutMs);
            std::string error;
            reader = fsreader::OpenReader::Create(std::move(groups[0]), std::move(groups[2]),
                                                  options, &error);
        }
        const char reads = reader ? 1 : 0;
        [[maybe_unused]] ssize_t rc = ::write(ready, &reads, 1);
        if (!reader) return;
        std::atomic<bool> ended{false};
        std::thread opens([&] { ReadGroup(*reader, fsprotocol::Group::Main, ended); });
        std::thread overlays([&] { ReadGroup(*reader, fsprotocol::Group::Overlay, ended); });
        // The abort port: probes answered (unless silent), the unloading answered too; the
        // connection's end ends the reading.
        for (;;) {
            pollfd fds[2] = {{abort.Get(), POLLIN, 0}, {scan.Get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents & (POLLHUP | POLLERR | POLLIN)) break;
            fsprotocol::Record message;
            if (fsprotocol::ReceiveRecord(abort.Get(), &message, nullptr) != 0) break;
            const auto decoded = fsprotocol::DecodeAbortMessage(message.body);
            if (!decoded || shared_->silent) continue;
            fsprotocol::SendRecord(abort.Get(),
                                   {uint32_t(fsprotocol::Tag::Reply), 0, message.id, {1, 0, 0, 0}});
            if (decoded->kind == uint32_t(fsprotocol::MessageKind::Unloading)) break;
        }
        reader->Close();
        shared_->dropped = true;
        ended = true;
        opens.join();
        overlays.join();
        for (;;) ::pause();
    }

    Shared* shared_ = static_cast<Shared*>(MAP_FAILED);
    pid_t pid_ = -1;
    bool reads_ = false;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::duration took_{};
};

class FileFilterDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!tmpfs_.Failure().empty()) GTEST_SKIP() << tmpfs_.Failure();
        daemon_.LogTo(log_);
    }
    void TearDown() override { ::unsetenv("VELNOR_ROOT"); }

    void Start(std::chrono::milliseconds timeout = 30s) {
        ASSERT_TRUE(daemon_.Start(VFSFLT_PROGRAM, tmpfs_.Root(), tmpfs_.Mount(), timeout))
            << "vfsflt did not come up";
    }
    std::array<std::u16string, 5> Paths() const {
        const std::u16string root(tmpfs_.Root().begin(), tmpfs_.Root().end());
        return {root + u"/program", root + u"/data", root + u"/onaccess-tmpfs/excluded",
                root + u"/program", root + u"/program/service"};
    }
    // The first line of the daemon's log that holds `text`, waited for.
    std::string LogLine(const std::string& text, std::chrono::milliseconds limit = 20s) {
        std::string found;
        WaitFor(
            [&] {
                std::ifstream in(log_);
                for (std::string line; std::getline(in, line);) {
                    if (line.find(text) != std::string::npos) {
                        found = line;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }
    // The count a line of the log starts its sentence with ("... N opens ...").
    static long CountIn(const std::string& line, const std::string& before) {
        const size_t at = line.find(before);
        if (at == std::string::npos) return -1;
        size_t end = at;
        while (end > 0 && line[end - 1] == ' ') --end;
        size_t start = end;
        while (start > 0 && std::isdigit(static_cast<unsigned char>(line[start - 1]))) --start;
        return start == end ? -1 : std::stol(line.substr(start, end - start));
    }

    fsfilter_testing::PrivateTmpfs tmpfs_;
    fsfilter_testing::DaemonProcess daemon_;
    const std::string log_ = tmpfs_.Root() + "/vfsflt.log";
};

TEST_F(FileFilterDaemonTest, WithoutAReaderOpensGoOnUnjudgedAndTheLogCountsThem) {
    const std::string evil = tmpfs_.Write("evil.bin", "some EVIL bytes");
    Start();
    // Before a client reads the opens every file opens unjudged.
    EXPECT_EQ(fsfilter_testing::OpenInChild(evil), 0);
    EXPECT_EQ(fsfilter_testing::OpenInChild(evil), 0);
    ReaderProcess reader(Paths());
    ASSERT_TRUE(reader.Reads());
    EXPECT_EQ(fsfilter_testing::OpenInChild(evil), EPERM);
    const std::string line = LogLine("opens went on unjudged while no scan client read them");
    EXPECT_GE(CountIn(line, "opens went on unjudged"), 2) << line;
    // The daemon read none of them: they were the reader's.
    EXPECT_GE(reader.Judged(), 1);
}

// Opens keep coming from eight processes while a client asks for the groups: the daemon
// answers what it read before it hands them over, so the hand-over is whole at once, and
// from then on the client alone answers.
TEST_F(FileFilterDaemonTest, TheGroupsGoOverWholeWhileOpensKeepComing) {
    std::vector<std::string> files;
    for (int i = 0; i < 16; ++i) files.push_back(tmpfs_.Write("storm/f" + std::to_string(i), "fine bytes"));
    const std::string evil = tmpfs_.Write("storm/evil.bin", "some EVIL bytes");
    Start();
    std::vector<pid_t> storm;
    for (int process = 0; process < 8; ++process) {
        const pid_t opener = ::fork();
        if (opener == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (size_t i = 0;; ++i) ::close(::open(files[(i + size_t(process)) % files.size()].c_str(), O_RDONLY | O_CLOEXEC));
        }
        storm.push_back(opener);
    }
    std::this_thread::sleep_for(200ms);
    {
        ReaderProcess reader(Paths());
        ASSERT_TRUE(reader.Reads());
        EXPECT_LT(reader.TookToRead(), 2s);
        EXPECT_EQ(fsfilter_testing::OpenInChild(evil), EPERM);
        EXPECT_TRUE(WaitFor([&] { return reader.Judged() > 16; }));
    }
    // The reader gone, the storm goes on through the daemon.
    const pid_t after = fsfilter_testing::StartOpenInChild(evil);
    EXPECT_EQ(fsfilter_testing::WaitOpen(after, 10s), 0);
    for (pid_t opener : storm) {
        ::kill(opener, SIGKILL);
        ::waitpid(opener, nullptr, 0);
    }
}

// A client killed while it holds opens it read: the daemon lets them go at once, counts
// them in its log, and reads the opens again until a client takes them once more.
TEST_F(FileFilterDaemonTest, OpensAKilledReaderHeldGoOnAndAreCounted) {
    const std::string clean = tmpfs_.Write("reader-clean.bin", "fine");
    const std::string evil = tmpfs_.Write("reader-evil.bin", "EVIL bytes");
    Start();
    std::vector<pid_t> held;
    {
        ReaderProcess reader(Paths());
        ASSERT_TRUE(reader.Reads());
        EXPECT_EQ(fsfilter_testing::OpenInChild(clean), 0);
        reader.Hold(true);
        // Files of their own: the first's clean mark spares its next opens.
        for (int i = 0; i < 3; ++i)
            held.push_back(fsfilter_testing::StartOpenInChild(tmpfs_.Write("held" + std::to_string(i), "fine")));
        ASSERT_TRUE(WaitFor([&] { return reader.Held() == 3; }));
        EXPECT_EQ(fsfilter_testing::WaitOpen(held[0], 200ms), -1);
    }
    for (pid_t opener : held) EXPECT_EQ(fsfilter_testing::WaitOpen(opener, 10s), 0);
    const std::string line = LogLine("opens it had read went on unjudged");
    EXPECT_EQ(CountIn(line, "opens it had read"), 3) << line;
    EXPECT_NE(line.find("it closed its connection"), std::string::npos) << line;
    EXPECT_EQ(fsfilter_testing::OpenInChild(evil), 0);
    ReaderProcess again(Paths());
    ASSERT_TRUE(again.Reads());
    EXPECT_EQ(fsfilter_testing::OpenInChild(evil), EPERM);
}

// A client that stops (SIGSTOP, a hang) while it holds opens: the opens wait no longer
// than the scan time-out (and a probe's period), then go on, counted; the groups it holds
// lose every mark, so that no open reaches them any more (fresh ones take their place);
// the client's connections are closed, so that, running again, it drops the groups.
TEST_F(FileFilterDaemonTest, AReaderThatAnswersNothingForTheScanTimeOutHasTheOpensTakenBack) {
    Start(2s);
    ReaderProcess reader(Paths());
    ASSERT_TRUE(reader.Reads());
    reader.Hold(true);
    std::vector<pid_t> held;
    for (int i = 0; i < 4; ++i)
        held.push_back(fsfilter_testing::StartOpenInChild(tmpfs_.Write("stopped" + std::to_string(i), "fine")));
    ASSERT_TRUE(WaitFor([&] { return reader.Held() == 4; }));
    reader.Silent();
    ::kill(reader.Pid(), SIGSTOP);
    const auto stopped = std::chrono::steady_clock::now();
    for (pid_t opener : held) EXPECT_EQ(fsfilter_testing::WaitOpen(opener, 10s), 0);
    // The time-out, the probe's period and a little more; not the stop's length.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
    const std::string line = LogLine("answered nothing for the scan time-out");
    EXPECT_EQ(CountIn(line, "opens it had read"), 4) << line;
    const std::vector<std::string> marks = fsfilter_testing::FanotifyMarks(reader.Pid());
    EXPECT_TRUE(marks.empty()) << marks.front();
    ::kill(reader.Pid(), SIGCONT);
    EXPECT_TRUE(WaitFor([&] { return reader.Dropped(); }));
}

TEST_F(FileFilterDaemonTest, OpensFromOtherMountNamespacesContainerRootsAndOverlaysAreJudged) {
    const std::string evil = tmpfs_.Write("evil.bin", "some EVIL bytes");
    const std::string layers = tmpfs_.Mount() + "/layers";
    tmpfs_.Write("layers/lower/evil.bin", "EVIL in an image layer");
    tmpfs_.Write("layers/lower/clean.bin", "good bytes in an image layer");
    // An overlay of the test's own namespace, watched itself (the file systems beneath
    // it are watched too).
    const std::string merged = tmpfs_.Root() + "/merged";
    tmpfs_.Write("mine/lower/evil.bin", "EVIL through a watched overlay");
    tmpfs_.Write("mine/lower/clean.bin", "good bytes through a watched overlay");
    for (const char* folder : {"/mine/upper", "/mine/work"})
        std::filesystem::create_directories(tmpfs_.Mount() + folder);
    std::filesystem::create_directories(merged);
    const std::string options = "lowerdir=" + tmpfs_.Mount() + "/mine/lower,upperdir=" +
                                tmpfs_.Mount() + "/mine/upper,workdir=" + tmpfs_.Mount() + "/mine/work";
    ASSERT_EQ(::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(daemon_.Start(VFSFLT_PROGRAM, tmpfs_.Root(), {tmpfs_.Mount(), merged}, 30s));
    ReaderProcess reader(Paths());
    ASSERT_TRUE(reader.Reads());

    // A copy of the mounts, as another namespace has it, is the same file system.
    EXPECT_EQ(fsfilter_testing::OpenInChild(evil, 0, fsfilter_testing::Namespace::Own), EPERM);
    // A container's root: an overlay the daemon never sees, over layers on the watched
    // file system.
    EXPECT_EQ(fsfilter_testing::OpenInOverlayRoot(layers, "/evil.bin"), EPERM);
    EXPECT_EQ(fsfilter_testing::OpenInOverlayRoot(layers, "/clean.bin"), 0);
    // The watched overlay: its events come in a group of their own (reading one opens
    // the file beneath, which the daemon lets itself do).
    pid_t opener = fsfilter_testing::StartOpenInChild(merged + "/evil.bin");
    EXPECT_EQ(fsfilter_testing::WaitOpen(opener), EPERM);
    opener = fsfilter_testing::StartOpenInChild(merged + "/clean.bin");
    EXPECT_EQ(fsfilter_testing::WaitOpen(opener), 0);
    daemon_.Kill(SIGKILL);
    daemon_.Wait();
    ::umount2(merged.c_str(), MNT_DETACH);
}

TEST_F(FileFilterDaemonTest, FilesBelowAPathTooLongToNameAreJudgedByTheirDescriptor) {
    const std::vector<std::string> folders = fsfilter_testing::DeepFolders(tmpfs_.Mount(), 4200);
    ASSERT_TRUE(fsfilter_testing::WriteBelow(tmpfs_.Mount(), folders, "evil.bin", "EVIL deep down"));
    ASSERT_TRUE(fsfilter_testing::WriteBelow(tmpfs_.Mount(), folders, "clean.bin", "good bytes deep down"));
    Start();
    ReaderProcess reader(Paths());
    ASSERT_TRUE(reader.Reads());
    EXPECT_EQ(fsfilter_testing::OpenBelowInChild(tmpfs_.Mount(), folders, "evil.bin"), EPERM);
    EXPECT_EQ(fsfilter_testing::OpenBelowInChild(tmpfs_.Mount(), folders, "clean.bin"), 0);
}

TEST_F(FileFilterDaemonTest, FileSystemsMountedLaterInAnyNamespaceAreWatchedWhateverTheirSource) {
    Start();
    ReaderProcess reader(Paths());
    ASSERT_TRUE(reader.Reads());
    // A memory file system with no device at all, mounted below the watched one.
    const std::string ram = tmpfs_.Mount() + "/ram";
    std::filesystem::create_directories(ram);
    ASSERT_EQ(::mount("ram", ram.c_str(), "ramfs", 0, nullptr), 0) << std::strerror(errno);
    tmpfs_.Write("ram/evil.bin", "EVIL in memory");
    EXPECT_TRUE(WaitFor([&] { return fsfilter_testing::OpenInChild(ram + "/evil.bin") == EPERM; }));
    // An overlay: its own group is read beside the main one.
    tmpfs_.Write("layers/lower/evil.bin", "EVIL through a later overlay");
    for (const char* folder : {"/layers/upper", "/layers/work", "/merged"})
        std::filesystem::create_directories(tmpfs_.Mount() + folder);
    const std::string merged = tmpfs_.Mount() + "/merged";
    const std::string layers = "lowerdir=" + tmpfs_.Mount() + "/layers/lower,upperdir=" + tmpfs_.Mount() +
                               "/layers/upper,workdir=" + tmpfs_.Mount() + "/layers/work";
    ASSERT_EQ(::mount("overlay", merged.c_str(), "overlay", 0, layers.c_str()), 0) << std::strerror(errno);
    // (The file beneath is judged from the start; the overlay's own opens once it is marked.)
    EXPECT_TRUE(WaitFor([&] { return fsfilter_testing::OpenInChild(merged + "/evil.bin") == EPERM; }));
    // A tmpfs of a child namespace of its own (a container, or unshare -Urm): the daemon
    // never sees it in its own mount table.
    const std::string point = tmpfs_.Mount() + "/child";
    std::filesystem::create_directories(point);
    EXPECT_EQ(fsfilter_testing::RefusedInChildNamespace(point, "evil.bin", "EVIL in a container", 20s), 0);
    daemon_.Kill(SIGKILL);
    daemon_.Wait();
    ::umount2(merged.c_str(), MNT_DETACH);
    ::umount2(ram.c_str(), MNT_DETACH);
}

// The daemon hears of new processes through the kernel's process connector and looks for
// new namespaces at once. Told of threads alone (a thread started anywhere on the machine),
// it must go on listening: a namespace a process makes next is watched before the periodic
// look for namespaces comes. A daemon deaf after a thread's start finds each round's
// namespace only at a look of its own, five seconds after the last: three rounds would take
// ten seconds at least, where listening takes well under one.
TEST_F(FileFilterDaemonTest, ANamespaceMadeAfterAThreadStartedIsWatchedBeforeThePeriodicLook) {
    // The connector lives in the machine's own network namespace only.
    if (!UniqueFd(::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR)))
        GTEST_SKIP() << "no process connector here: " << std::strerror(errno);
    Start();
    ReaderProcess reader(Paths());
    ASSERT_TRUE(reader.Reads());
    const auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < 3; ++round) {
        std::thread([] {}).join();
        // The daemon reads the thread's start meanwhile.
        std::this_thread::sleep_for(100ms);
        const std::string point = tmpfs_.Mount() + "/child" + std::to_string(round);
        std::filesystem::create_directories(point);
        ASSERT_EQ(fsfilter_testing::RefusedInChildNamespace(point, "evil.bin", "EVIL in a container", 20s), 0)
            << "round " << round;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << "each namespace waited for a periodic look";
}

// An ordinary user's storm of mounts in a namespace of its own, one by one, under the
// watched folder: another user's writes and reopens of a file go on unhindered (the mount
// work has a thread of its own), the storm is marked (its last mount's file is refused), and
// the daemon's processor time grows with the mounts, not with their square (each change is
// applied alone). Figures, printed: the opens' p50/p99/max and the daemon's time per mount.
TEST_F(FileFilterDaemonTest, AUsersStormOfMountsHoldsNoOtherOpenAndCostsTheDaemonLinearTime) {
    ::chmod(tmpfs_.Root().c_str(), 0755);
    Start();
    ReaderProcess reader(Paths());
    ASSERT_TRUE(reader.Reads());
    const std::string file = tmpfs_.Mount() + "/reopened.txt";
    std::vector<double> perMount;
    for (const int count : {1000, 2000, 4000}) {
        const std::string point = tmpfs_.Mount() + "/storm" + std::to_string(count);
        std::filesystem::create_directories(point);
        fsfilter_testing::Reopener reopener;
        ASSERT_TRUE(reopener.Start(file, 1000));
        // The reopens run before the storm too; what the daemon's mount work had to do before
        // (the machine's namespaces, the last storm's end) is done.
        ASSERT_TRUE(WaitFor([&] { return reader.Judged() > 0; }));
        fsfilter_testing::WaitQuiet(daemon_.Pid(), "vfsflt-mounts", 300ms, 20s);
        const double cpuBefore = fsfilter_testing::CpuNanoseconds(daemon_.Pid());
        const double mountsBefore = fsfilter_testing::CpuNanoseconds(daemon_.Pid(), "vfsflt-mounts");
        fsfilter_testing::MountStorm storm;
        std::string error;
        ASSERT_TRUE(storm.Start(point, count, "EVIL on the last of a storm of mounts", &error)) << error;
        if (!storm.WaitMade(60s, &error)) {
            if (error.find("user namespaces refused") != std::string::npos) GTEST_SKIP() << error;
            FAIL() << error;
        }
        ASSERT_TRUE(storm.WaitJudged(120s)) << "the storm's last mount was not judged";
        const double cpu = fsfilter_testing::CpuNanoseconds(daemon_.Pid()) - cpuBefore;
        const double mounts = fsfilter_testing::CpuNanoseconds(daemon_.Pid(), "vfsflt-mounts") - mountsBefore;
        const std::vector<double> opens = reopener.Stop();
        storm.End();
        ASSERT_FALSE(opens.empty());
        // The mount work's own thread: the loop meanwhile served the opens.
        perMount.push_back(mounts / 1000 / count);
        std::printf("%d mounts: %zu opens, p50 %.0f us, p99 %.0f us, max %.0f us; vfsflt %.1f ms (its mount work %.1f "
                    "ms, %.1f us a mount)\n",
                    count, opens.size(), fsfilter_testing::Percentile(opens, 0.5),
                    fsfilter_testing::Percentile(opens, 0.99), fsfilter_testing::Percentile(opens, 1.0), cpu / 1e6,
                    mounts / 1e6, perMount.back());
        // Generous: sanitizer builds on two cores. The figures printed are what counts.
        EXPECT_LT(fsfilter_testing::Percentile(opens, 0.99), 250e3) << count << " mounts";
    }
    // Linear: four times the mounts cost about four times as much (the square would cost four
    // times as much a mount). Generous: the daemon follows the machine's other namespaces
    // meanwhile, whose changes count here too.
    EXPECT_LT(perMount[2], 3 * perMount[0] + 200) << perMount[0] << " " << perMount[2];
    daemon_.Kill(SIGKILL);
    daemon_.Wait();
}

// Its settings and its folder on the file system it watches, the daemon reads its setting
// of looks without sleeping while a run of opens keeps its serving thread looking: that
// read's own open must never wait for the thread that is to answer it.
TEST_F(FileFilterDaemonTest, ARunOfOpensIsAnsweredWhileTheSettingOnTheWatchedMountChanges) {
    std::vector<std::string> files;
    for (int i = 0; i < 8; ++i) files.push_back(tmpfs_.Write("run/f" + std::to_string(i), "bytes"));
    ASSERT_TRUE(daemon_.Start(VFSFLT_PROGRAM, tmpfs_.Mount(), tmpfs_.Mount())) << "vfsflt did not come up";
    // No reader: the daemon answers each open itself, at once, so the opens come in a run.
    const auto runFor = std::chrono::seconds(3);
    const pid_t opener = ::fork();
    if (opener == 0) {
        const auto end = std::chrono::steady_clock::now() + runFor;
        for (size_t i = 0; std::chrono::steady_clock::now() < end; ++i) {
            const int fd = ::open(files[i % files.size()].c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) ::_exit(1);
            ::close(fd);
        }
        ::_exit(0);
    }
    ASSERT_GT(opener, 0);
    ASSERT_EQ(platform::registry::CreateKey(platform::drivers::kSpinSettingsKey), 0);
    const auto started = std::chrono::steady_clock::now();
    for (bool on = false; std::chrono::steady_clock::now() - started < runFor; on = !on) {
        ASSERT_EQ(platform::registry::SetValue(platform::drivers::kSpinSettingsKey,
                                               platform::drivers::kSpinSettingValue,
                                               std::string(on ? "\1\0\0\0" : "\0\0\0\0", 4)),
                  0);
        EXPECT_TRUE(WaitFor([&] {
            const auto counters = platform::drivers::ReadSpinCounters("vfsflt");
            return counters && counters->on == (on ? 1u : 0u);
        })) << "the daemon read the setting " << (on ? "on" : "off");
    }
    int status = -1;
    EXPECT_TRUE(WaitFor([&] { return ::waitpid(opener, &status, WNOHANG) == opener; }))
        << "the opens were left waiting";
    if (status == -1) {
        ::kill(opener, SIGKILL);
        ::waitpid(opener, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Still answering.
    const pid_t last = fsfilter_testing::StartOpenInChild(files[0]);
    const int result = fsfilter_testing::WaitOpen(last);
    if (result == -1) ::kill(last, SIGKILL);
    EXPECT_EQ(result, 0);
}

// Killed while the client holds an open, the daemon leaves the groups to the client alone,
// which drops them as its connection ends: the kernel lets the open go.
TEST_F(FileFilterDaemonTest, HeldOpensCompleteWhenTheDaemonDies) {
    const std::string file = tmpfs_.Write("held.bin", "EVIL held");
    Start();
    ReaderProcess reader(Paths());
    ASSERT_TRUE(reader.Reads());
    reader.Hold(true);
    const pid_t opener = fsfilter_testing::StartOpenInChild(file);
    ASSERT_TRUE(WaitFor([&] { return reader.Held() == 1; }));
    EXPECT_EQ(fsfilter_testing::WaitOpen(opener, 100ms), -1);
    daemon_.Kill(SIGKILL);
    EXPECT_EQ(fsfilter_testing::WaitOpen(opener, 10s), 0);
    daemon_.Wait();
}

TEST_F(FileFilterDaemonTest, AStoppedDaemonTellsTheClientItUnloads) {
    Start();
    ReaderProcess reader(Paths());
    ASSERT_TRUE(reader.Reads());
    daemon_.Kill(SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return reader.Dropped(); }));
    EXPECT_EQ(daemon_.Wait(), 0);
}

}  // namespace
