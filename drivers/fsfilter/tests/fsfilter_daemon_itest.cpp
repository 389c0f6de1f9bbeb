// The daemon on a memory file system of the test's own (private mount namespace), with a
// scanner written here against the port protocol: it judges the descriptor it is handed
// ("EVIL" in the content is infected). Opens come from child processes, since the
// scanner's own process is never held.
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
#include <condition_variable>
#include <deque>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fsfilter/protocol.h"
#include "platform/registry.h"
#include "platform/spin_policy.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "support/mount_storm.h"
#include "support/private_tmpfs.h"

namespace {

using namespace std::chrono_literals;
using namespace fsfilter;
using fsfilter_testing::MappedWriter;
using fsfilter_testing::PutUnderProgramFolderInOwnNamespace;
using fsfilter_testing::UserNamespace;
using fsfilter_testing::WaitFor;
using platform::UniqueFd;

// `passedOut`: the descriptor that came with the connection's result.
int Connect(PortKind kind, const std::array<std::u16string, 5>& paths, UniqueFd* passedOut = nullptr) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = PortPath(kind);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    Record connect{uint32_t(Tag::Connect), 0, 0,
                   EncodeConnectContext({static_cast<uint32_t>(kind), paths})};
    Record result;
    int passed = -1;
    if (SendRecord(fd, connect) != 0 || ReceiveRecord(fd, &result, &passed) != 0 ||
        result.status != 0) {
        ::close(fd);
        return -1;
    }
    UniqueFd passedFd(passed);
    if (passedOut) *passedOut = std::move(passedFd);
    return fd;
}

// The scanner: one thread serving the scan port. It judges (replying, asking for the
// descriptor and awaiting each verdict's answer), or judges at once through the descriptor
// that came with the request (its verdict the reply, answered only when refused; a clean
// open allowed first through the group that came with the connection), or only
// replies, or does not even reply (silent); its verdicts can be held back until the test
// lets them go.
class Scanner {
  public:
    enum class Mode { Judge, AtOnce, ReplyOnly, Silent };

    // keepGroup: the daemon's group is kept to allow opens through (AtOnce always keeps
    // it). Otherwise it is dropped at once: the children the tests fork to open files would
    // inherit it and keep a daemon that dies from letting their opens go.
    Scanner(Mode mode, std::array<std::u16string, 5> paths, bool keepGroup = false) : mode_(mode) {
        scan_ = Connect(PortKind::Scan, paths, &kernel_);
        hadKernel_ = bool(kernel_);
        if (!keepGroup && mode != Mode::AtOnce) kernel_.Reset();
        abort_ = Connect(PortKind::Abort, {});
        thread_ = std::thread([this] { Serve(); });
    }
    ~Scanner() {
        HoldVerdicts(false);
        ::shutdown(scan_, SHUT_RDWR);
        ::shutdown(abort_, SHUT_RDWR);
        thread_.join();
        ::close(scan_);
        ::close(abort_);
    }
    bool Connected() const { return scan_ >= 0 && abort_ >= 0 && hadKernel_; }
    int Requests() const { return requests_; }
    std::vector<std::u16string> Names() {
        std::lock_guard hold(lock_);
        return names_;
    }
    // The numbers under which each request's open may be allowed through the group.
    std::vector<uint32_t> Handles() {
        std::lock_guard hold(lock_);
        return handles_;
    }
    // Allows an open through the group: 0, or the kernel's errno.
    int AllowThroughGroup(uint32_t handle) {
        const fanotify_response allow{int32_t(handle - 1), FAN_ALLOW};
        std::lock_guard hold(lock_);
        return ::write(kernel_.Get(), &allow, sizeof allow) == ssize_t(sizeof allow) ? 0 : errno;
    }
    // The statuses of the daemon's answers to the verdicts sent, in order.
    std::vector<uint32_t> VerdictStatuses() {
        std::lock_guard hold(lock_);
        return verdictStatuses_;
    }
    // While held, each verdict waits after its descriptor came.
    void HoldVerdicts(bool hold) {
        {
            std::lock_guard guard(lock_);
            held_ = hold;
        }
        released_.notify_all();
    }
    // Tells the daemon that the signature set changed; true once it answered success.
    // Only while verdicts are held: it waits until the serving thread holds one (and then
    // reads nothing).
    bool ForgetVerdicts() {
        if (!WaitFor([&] {
                std::lock_guard hold(lock_);
                return parked_;
            }))
            return false;
        auto forget = EncodeCommand({3, 0, 0, 0});
        if (SendRecord(scan_, {uint32_t(Tag::Command), 0, kForgetCommand,
                               std::vector<uint8_t>(forget.begin(), forget.end())}) != 0)
            return false;
        Record result;
        int fd = -1;
        pollfd ready{scan_, POLLIN, 0};
        while (::poll(&ready, 1, 20000) == 1 && ReceiveRecord(scan_, &result, &fd) == 0) {
            if (fd >= 0) ::close(fd);
            if (result.tag == uint32_t(Tag::CommandResult) && result.id == kForgetCommand)
                return result.status == 0;
            if (result.tag == uint32_t(Tag::Message)) pending_.push_back(std::move(result));
        }
        return false;
    }
    // Sends a verdict the daemon answers only when it refuses it.
    void SendUnansweredVerdict(uint64_t scanId, Verdict verdict) {
        auto body = EncodeCommand({2, scanId, 1337, uint64_t(verdict)});
        SendRecord(scan_, {uint32_t(Tag::Command), 0, kUnansweredVerdict,
                           std::vector<uint8_t>(body.begin(), body.end())});
    }
    // Reads the abort port's next message.
    std::optional<AbortMessage> NextAbort() {
        Record record;
        int fd = -1;
        if (ReceiveRecord(abort_, &record, &fd) != 0) return std::nullopt;
        return DecodeAbortMessage(record.body);
    }

  private:
    static constexpr uint64_t kForgetCommand = uint64_t(1) << 40;

    // The next record: one put aside while a command's result was awaited, else the port's.
    bool Next(Record* record, int* fd) {
        if (!pending_.empty()) {
            *record = std::move(pending_.front());
            pending_.pop_front();
            *fd = -1;
            return true;
        }
        return ReceiveRecord(scan_, record, fd) == 0;
    }
    // The result of command `id`; scan requests that come meanwhile wait their turn.
    bool ResultOf(uint64_t id, Record* result, int* fd) {
        while (ReceiveRecord(scan_, result, fd) == 0) {
            if (result->tag == uint32_t(Tag::Message)) {
                pending_.push_back(std::move(*result));
            } else if (result->tag == uint32_t(Tag::CommandResult) && result->id == id) {
                return true;
            }
            if (*fd >= 0) ::close(*fd);
        }
        return false;
    }

    // Infected: the content says EVIL, or the descriptor lets it be written.
    static bool Infected(int file) {
        char buffer[4096];
        ssize_t got = ::pread(file, buffer, sizeof buffer, 0);
        const bool writable = ::write(file, "x", 1) >= 0;
        return writable ||
               (got > 0 && std::string_view(buffer, size_t(got)).find("EVIL") != std::string_view::npos);
    }

    void Serve() {
        Record record;
        int fd = -1;
        uint64_t commandId = 0;
        while (Next(&record, &fd)) {
            UniqueFd passed(fd);
            if (record.tag == uint32_t(Tag::CommandResult) && record.id == kUnansweredVerdict) {
                std::lock_guard hold(lock_);
                verdictStatuses_.push_back(record.status);
                continue;
            }
            auto message = DecodeScanMessage(record.body);
            if (record.tag != uint32_t(Tag::Message) || !message) continue;
            ++requests_;
            {
                std::lock_guard hold(lock_);
                names_.push_back(message->name);
                handles_.push_back(message->answerHandle);
            }
            if (mode_ == Mode::Silent) continue;
            if (mode_ == Mode::AtOnce) {
                if (!passed) continue;
                const bool infected = Infected(passed.Get());
                if (!infected && message->answerHandle != 0) AllowThroughGroup(message->answerHandle);
                SendUnansweredVerdict(message->scanId, infected ? Verdict::Infected : Verdict::Clean);
                continue;
            }
            passed.Reset();
            Record reply{uint32_t(Tag::Reply), 0, record.id, {0x39, 0x05, 0, 0}};
            SendRecord(scan_, reply);
            if (mode_ != Mode::Judge) continue;
            auto section = EncodeCommand({1, message->scanId, 1337, 0});
            SendRecord(scan_, {uint32_t(Tag::Command), 0, ++commandId,
                               std::vector<uint8_t>(section.begin(), section.end())});
            Record result;
            int file = -1;
            if (!ResultOf(commandId, &result, &file) || result.status != 0 || file < 0) continue;
            // The descriptor is read-only and the content is judged through it.
            const bool infected = Infected(file);
            ::close(file);
            {
                std::unique_lock hold(lock_);
                parked_ = held_;
                released_.wait_for(hold, 60s, [&] { return !held_; });
                parked_ = false;
            }
            auto verdict = EncodeCommand({2, message->scanId, 1337, infected ? 1u : 2u});
            SendRecord(scan_, {uint32_t(Tag::Command), 0, ++commandId,
                               std::vector<uint8_t>(verdict.begin(), verdict.end())});
            if (!ResultOf(commandId, &result, &file)) continue;
            std::lock_guard hold(lock_);
            verdictStatuses_.push_back(result.status);
        }
        // As the service's client does: a group kept would keep the daemon, once gone, from
        // letting its held opens go.
        std::lock_guard hold(lock_);
        kernel_.Reset();
    }

    Mode mode_;
    int scan_ = -1, abort_ = -1;
    UniqueFd kernel_;  // the daemon's fanotify group, until the connection ends
    bool hadKernel_ = false;
    std::atomic<int> requests_{0};
    std::deque<Record> pending_;  // the serving thread's, or the holder's while held
    std::mutex lock_;
    std::condition_variable released_;
    bool held_ = false;
    bool parked_ = false;  // a verdict is being held
    std::vector<std::u16string> names_;
    std::vector<uint32_t> handles_;
    std::vector<uint32_t> verdictStatuses_;
    std::thread thread_;
};

// A scanner that reads the daemon's group itself (command 4), in a process of its own, so
// that no opener the test forks has its group or its connection: it allows its own opens,
// refuses a file whose content says EVIL and allows the others, or, told to hold them,
// keeps the opens it reads unanswered until it is killed.
class GroupReader {
  public:
    explicit GroupReader(const std::array<std::u16string, 5>& paths) {
        shared_ = static_cast<Shared*>(
            ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        int ready[2];
        if (shared_ == MAP_FAILED || ::pipe2(ready, O_CLOEXEC) != 0) return;
        new (shared_) Shared();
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
        ::close(ready[0]);
    }
    // Killed, as a crash ends it: what it held goes with its process.
    ~GroupReader() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (shared_ != MAP_FAILED) ::munmap(shared_, sizeof(Shared));
    }
    bool Reads() const { return reads_; }
    void Hold() { shared_->holding = true; }
    int Held() const { return shared_->held; }

  private:
    struct Shared {
        std::atomic<bool> holding{false};
        std::atomic<int> held{0};
    };

    void Serve(const std::array<std::u16string, 5>& paths, int ready) {
        UniqueFd group;
        const int scan = Connect(PortKind::Scan, paths, &group);
        const int abort = Connect(PortKind::Abort, {});
        const auto body = EncodeCommand({uint32_t(CommandCode::ReadOpens), 0, 0, 0});
        Record result;
        int fd = -1;
        const char reads = scan >= 0 && abort >= 0 && group &&
                           SendRecord(scan, {uint32_t(Tag::Command), 0, 1,
                                             std::vector<uint8_t>(body.begin(), body.end())}) == 0 &&
                           ReceiveRecord(scan, &result, &fd) == 0 && result.tag == uint32_t(Tag::CommandResult) &&
                           result.status == 0;
        [[maybe_unused]] ssize_t rc = ::write(ready, &reads, 1);
        if (!reads) return;
        std::vector<UniqueFd> held;
        alignas(fanotify_event_metadata) char buffer[4096];
        for (;;) {
            pollfd wait{group.Get(), POLLIN, 0};
            if (::poll(&wait, 1, -1) != 1) continue;
            const ssize_t got = ::read(group.Get(), buffer, sizeof buffer);
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            ssize_t left = got;
            for (; got > 0 && FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                UniqueFd file(event->fd);
                if (!file) continue;
                if (shared_->holding) {
                    held.push_back(std::move(file));
                    ++shared_->held;
                    continue;
                }
                char bytes[64] = {};
                const ssize_t read = ::pread(file.Get(), bytes, sizeof bytes - 1, 0);
                const bool evil = read > 0 && std::strstr(bytes, "EVIL") != nullptr;
                const fanotify_response answer{file.Get(), evil ? uint32_t(FAN_DENY) : uint32_t(FAN_ALLOW)};
                rc = ::write(group.Get(), &answer, sizeof answer);
            }
        }
    }

    Shared* shared_ = static_cast<Shared*>(MAP_FAILED);
    pid_t pid_ = -1;
    bool reads_ = false;
};

class FileFilterDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!tmpfs_.Failure().empty()) GTEST_SKIP() << tmpfs_.Failure();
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

    // Two opens of a file the judging scanner finds clean: the first is asked, the second
    // meets the clean mark.
    static void MarkClean(Scanner& scanner, const std::string& file) {
        ASSERT_TRUE(scanner.Connected());
        EXPECT_EQ(fsfilter_testing::OpenInChild(file), 0);
        EXPECT_EQ(fsfilter_testing::OpenInChild(file), 0);
        ASSERT_EQ(scanner.Requests(), 1);  // marked clean
    }

    fsfilter_testing::PrivateTmpfs tmpfs_;
    fsfilter_testing::DaemonProcess daemon_;
};

TEST_F(FileFilterDaemonTest, InfectedOpensFailCleanOnesPassAndAreNotAskedAgain) {
    const std::string evil = tmpfs_.Write("evil.bin", "some EVIL bytes");
    const std::string clean = tmpfs_.WriteSettled("clean.bin", "good bytes");
    const std::string excluded = tmpfs_.Write("excluded/evil.bin", "EVIL too");
    const std::string empty = tmpfs_.Write("empty.bin", "");
    Start();
    // Before a scanner connects every file opens unscanned.
    EXPECT_EQ(fsfilter_testing::OpenInChild(evil), 0);

    Scanner scanner(Scanner::Mode::Judge, Paths());
    ASSERT_TRUE(scanner.Connected());
    EXPECT_EQ(fsfilter_testing::OpenInChild(evil), EPERM);
    EXPECT_EQ(fsfilter_testing::OpenInChild(clean), 0);
    EXPECT_EQ(scanner.Requests(), 2);
    const std::u16string cleanName(clean.begin(), clean.end());
    EXPECT_EQ(scanner.Names().back(), cleanName);

    // Known verdicts: the clean file no longer reaches the scanner, the infected one is
    // refused again without a new scan.
    EXPECT_EQ(fsfilter_testing::OpenInChild(clean), 0);
    EXPECT_EQ(fsfilter_testing::OpenInChild(evil), EPERM);
    EXPECT_EQ(scanner.Requests(), 2);

    // Excluded folders and empty files are never sent.
    EXPECT_EQ(fsfilter_testing::OpenInChild(excluded), 0);
    EXPECT_EQ(fsfilter_testing::OpenInChild(empty), 0);
    EXPECT_EQ(scanner.Requests(), 2);

    // Writing into the clean file drops its mark: its next open is judged again (the close
    // of the write may already have asked).
    tmpfs_.Write("clean.bin", "now EVIL");
    EXPECT_EQ(fsfilter_testing::OpenInChild(clean), EPERM);
    EXPECT_GE(scanner.Requests(), 3);

    // The scanner's own process opens anything.
    EXPECT_GE(::open(evil.c_str(), O_RDONLY | O_CLOEXEC), 0);
}

TEST_F(FileFilterDaemonTest, AFileChangedThroughAWritableMappingItsOwnerKeepsIsJudgedAgain) {
    constexpr uid_t kOwner = 65534;
    const std::string file = tmpfs_.Write("mapped.bin", "good bytes, for now");
    ASSERT_EQ(::chown(file.c_str(), kOwner, kOwner), 0);
    fsfilter_testing::PrivateTmpfs::Settle(file);
    Start();
    Scanner scanner(Scanner::Mode::Judge, Paths());
    ASSERT_NO_FATAL_FAILURE(MarkClean(scanner, file));

    // Its owner opens it for writing (the daemon lets the open go on at once) and changes
    // it through a mapping it keeps: no write tells of that.
    MappedWriter writer(tmpfs_.Mount(), "mapped.bin", kOwner, "EVIL", false, true);
    ASSERT_TRUE(writer.Wrote());
    EXPECT_EQ(fsfilter_testing::OpenInChild(file), EPERM);
    EXPECT_EQ(scanner.Requests(), 2);
    EXPECT_EQ(writer.Wait(), 0);
}

TEST_F(FileFilterDaemonTest, AnInfectedCloseScanDropsTheCleanMark) {
    const std::string file = tmpfs_.WriteSettled("closed.bin", "good bytes, for now");
    Start();
    Scanner scanner(Scanner::Mode::Judge, Paths());
    ASSERT_NO_FATAL_FAILURE(MarkClean(scanner, file));

    // Root changes it through a mapping (its mark stays: no write tells of that) and
    // closes it: the close scan finds it infected.
    {
        MappedWriter writer(tmpfs_.Mount(), "closed.bin", 0, "EVIL", true, false);
        ASSERT_TRUE(writer.Wrote());
        EXPECT_EQ(writer.Wait(), 0);
    }
    ASSERT_TRUE(WaitFor([&] { return scanner.VerdictStatuses().size() == 2; }));
    EXPECT_EQ(fsfilter_testing::OpenInChild(file), EPERM);
}

TEST_F(FileFilterDaemonTest, AFileUnderTheProgramFoldersNameInAUsersOwnNamespaceIsJudged) {
    constexpr uid_t kUser = 65534;
    // The program folder of the test's root, empty, and a mount point, both open to the
    // user as the real ones are.
    ASSERT_EQ(::chmod(tmpfs_.Root().c_str(), 0755), 0);
    std::filesystem::create_directories(tmpfs_.Root() + "/program");
    std::filesystem::create_directories(tmpfs_.Mount() + "/point");
    Start();
    Scanner scanner(Scanner::Mode::AtOnce, Paths());
    ASSERT_TRUE(scanner.Connected());
    const int result = PutUnderProgramFolderInOwnNamespace(tmpfs_.Root(), kUser, "onaccess-tmpfs/point", "program",
                                                           "evil.com", "EVIL under the program folder's name");
    if (result == int(UserNamespace::Refused)) GTEST_SKIP() << "user namespaces are refused to ordinary users here";
    EXPECT_EQ(result, int(UserNamespace::Judged));
    // The opener's name was the program folder's.
    const std::u16string name = platform::FromUtf8(tmpfs_.Root() + "/program/evil.com");
    const auto names = scanner.Names();
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
}

TEST_F(FileFilterDaemonTest, AVerdictSentAtOnceIsTheRequestsReplyAndOnlyARefusalIsAnswered) {
    const std::string evil = tmpfs_.Write("evil.bin", "some EVIL bytes");
    const std::string clean = tmpfs_.WriteSettled("clean.bin", "good bytes");
    Start();
    Scanner scanner(Scanner::Mode::AtOnce, Paths());
    ASSERT_TRUE(scanner.Connected());
    EXPECT_EQ(fsfilter_testing::OpenInChild(evil), EPERM);
    EXPECT_EQ(fsfilter_testing::OpenInChild(clean), 0);
    EXPECT_EQ(fsfilter_testing::OpenInChild(clean), 0);
    EXPECT_EQ(fsfilter_testing::OpenInChild(evil), EPERM);
    EXPECT_EQ(scanner.Requests(), 2);
    // A verdict for no scan is refused, and that is the only answer that came.
    scanner.SendUnansweredVerdict(999, Verdict::Clean);
    ASSERT_TRUE(WaitFor([&] { return !scanner.VerdictStatuses().empty(); }));
    EXPECT_EQ(scanner.VerdictStatuses(), std::vector<uint32_t>{uint32_t(Status::NotFound)});
}

TEST_F(FileFilterDaemonTest, AScanTimedOutIsAbortedAndTheFileScannedAgainAtItsNextOpen) {
    const std::string file = tmpfs_.Write("slow.bin", "EVIL judged too late");
    Start(500ms);
    Scanner scanner(Scanner::Mode::Judge, Paths());
    ASSERT_TRUE(scanner.Connected());
    std::optional<AbortMessage> abort;
    std::thread reader([&] { abort = scanner.NextAbort(); });
    // The verdict comes after the time-out: the open goes on unscanned, the scanner is told
    // to stop, and the late verdict finds no scan.
    scanner.HoldVerdicts(true);
    EXPECT_EQ(fsfilter_testing::OpenInChild(file), 0);
    reader.join();
    ASSERT_TRUE(abort);
    EXPECT_EQ(abort->kind, 1u);
    EXPECT_EQ(abort->scanId, 1u);
    EXPECT_EQ(abort->workerId, 1337u);
    scanner.HoldVerdicts(false);
    ASSERT_TRUE(WaitFor([&] { return scanner.VerdictStatuses().size() == 1; }));
    EXPECT_EQ(scanner.VerdictStatuses()[0], uint32_t(Status::NotFound));

    // The file is not taken as judged: its next open is scanned, and refused.
    EXPECT_EQ(fsfilter_testing::OpenInChild(file), EPERM);
    EXPECT_EQ(scanner.Requests(), 2);
}

TEST_F(FileFilterDaemonTest, AnOpenGivenUpKeepsItsNumberSoThatALateAllowReachesNoOtherOpen) {
    const std::string late = tmpfs_.Write("late.bin", "good bytes judged too late");
    const std::string evil = tmpfs_.Write("evil.bin", "EVIL opened next");
    Start(1500ms);
    Scanner scanner(Scanner::Mode::Silent, Paths(), true);
    ASSERT_TRUE(scanner.Connected());
    // Not judged in time: the open goes on. The next open is held meanwhile.
    EXPECT_EQ(fsfilter_testing::OpenInChild(late), 0);
    const pid_t opener = fsfilter_testing::StartOpenInChild(evil);
    ASSERT_TRUE(WaitFor([&] { return scanner.Requests() == 2; }));
    const std::vector<uint32_t> handles = scanner.Handles();
    ASSERT_EQ(handles.size(), 2u);
    EXPECT_NE(handles[0], 0u);
    EXPECT_NE(handles[0], handles[1]);
    // The client allows the first open late: that number reaches no open.
    EXPECT_EQ(scanner.AllowThroughGroup(handles[0]), ENOENT);
    scanner.SendUnansweredVerdict(2, Verdict::Infected);
    EXPECT_EQ(fsfilter_testing::WaitOpen(opener), EPERM);
    // Its late verdict finds no scan (and frees the number).
    scanner.SendUnansweredVerdict(1, Verdict::Clean);
    ASSERT_TRUE(WaitFor([&] { return !scanner.VerdictStatuses().empty(); }));
    EXPECT_EQ(scanner.VerdictStatuses(), std::vector<uint32_t>{uint32_t(Status::NotFound)});
}

TEST_F(FileFilterDaemonTest, ANewSignatureSetKeepsHeldOpensWaitingAndDropsTheCleanMarks) {
    const std::string evil = tmpfs_.Write("evil.bin", "EVIL held across the change");
    const std::string clean = tmpfs_.WriteSettled("clean.bin", "good bytes");
    Start();
    Scanner scanner(Scanner::Mode::Judge, Paths());
    ASSERT_TRUE(scanner.Connected());
    EXPECT_EQ(fsfilter_testing::OpenInChild(clean), 0);
    EXPECT_EQ(fsfilter_testing::OpenInChild(clean), 0);
    EXPECT_EQ(scanner.Requests(), 1);

    scanner.HoldVerdicts(true);
    const pid_t opener = fsfilter_testing::StartOpenInChild(evil);
    ASSERT_TRUE(WaitFor([&] { return scanner.Requests() == 2; }));
    ASSERT_TRUE(scanner.ForgetVerdicts());
    // The open waited through the change for its verdict.
    scanner.HoldVerdicts(false);
    EXPECT_EQ(fsfilter_testing::WaitOpen(opener), EPERM);
    // The clean file is judged again, by the new set.
    EXPECT_EQ(fsfilter_testing::OpenInChild(clean), 0);
    EXPECT_EQ(scanner.Requests(), 3);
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
    Scanner scanner(Scanner::Mode::Judge, Paths());
    ASSERT_TRUE(scanner.Connected());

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
    const auto names = scanner.Names();
    EXPECT_NE(std::find(names.begin(), names.end(), platform::FromUtf8(merged + "/evil.bin")), names.end());
    daemon_.Kill(SIGKILL);
    daemon_.Wait();
    ::umount2(merged.c_str(), MNT_DETACH);
}

TEST_F(FileFilterDaemonTest, FilesBelowAPathTooLongToNameAreJudgedByTheirDescriptor) {
    const std::vector<std::string> folders = fsfilter_testing::DeepFolders(tmpfs_.Mount(), 4200);
    ASSERT_TRUE(fsfilter_testing::WriteBelow(tmpfs_.Mount(), folders, "evil.bin", "EVIL deep down"));
    ASSERT_TRUE(fsfilter_testing::WriteBelow(tmpfs_.Mount(), folders, "clean.bin", "good bytes deep down"));
    Start();
    Scanner scanner(Scanner::Mode::AtOnce, Paths());
    ASSERT_TRUE(scanner.Connected());
    EXPECT_EQ(fsfilter_testing::OpenBelowInChild(tmpfs_.Mount(), folders, "evil.bin"), EPERM);
    EXPECT_EQ(fsfilter_testing::OpenBelowInChild(tmpfs_.Mount(), folders, "clean.bin"), 0);
    // Asked about without a name.
    EXPECT_EQ(scanner.Names(), (std::vector<std::u16string>{u"", u""}));
}

TEST_F(FileFilterDaemonTest, FileSystemsMountedLaterInAnyNamespaceAreWatchedWhateverTheirSource) {
    Start();
    Scanner scanner(Scanner::Mode::AtOnce, Paths());
    ASSERT_TRUE(scanner.Connected());
    // A memory file system with no device at all, mounted below the watched one.
    const std::string ram = tmpfs_.Mount() + "/ram";
    std::filesystem::create_directories(ram);
    ASSERT_EQ(::mount("ram", ram.c_str(), "ramfs", 0, nullptr), 0) << std::strerror(errno);
    tmpfs_.Write("ram/evil.bin", "EVIL in memory");
    EXPECT_TRUE(WaitFor([&] { return fsfilter_testing::OpenInChild(ram + "/evil.bin") == EPERM; }));
    // An overlay: the mount work asks the loop for the overlays' group before marking it.
    tmpfs_.Write("layers/lower/evil.bin", "EVIL through a later overlay");
    for (const char* folder : {"/layers/upper", "/layers/work", "/merged"})
        std::filesystem::create_directories(tmpfs_.Mount() + folder);
    const std::string merged = tmpfs_.Mount() + "/merged";
    const std::string layers = "lowerdir=" + tmpfs_.Mount() + "/layers/lower,upperdir=" + tmpfs_.Mount() +
                               "/layers/upper,workdir=" + tmpfs_.Mount() + "/layers/work";
    ASSERT_EQ(::mount("overlay", merged.c_str(), "overlay", 0, layers.c_str()), 0) << std::strerror(errno);
    // (The file beneath is judged from the start; the overlay's own opens once it is marked.)
    EXPECT_TRUE(WaitFor([&] {
        EXPECT_EQ(fsfilter_testing::OpenInChild(merged + "/evil.bin"), EPERM);
        const auto names = scanner.Names();
        return std::find(names.begin(), names.end(), platform::FromUtf8(merged + "/evil.bin")) != names.end();
    })) << "the overlay's own group saw no open";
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
    Scanner scanner(Scanner::Mode::AtOnce, Paths());
    ASSERT_TRUE(scanner.Connected());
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
// watched folder: another user's writes and reopens of a file go on as before (the mount
// work has a thread of its own), the storm is marked (its last mount's file is refused), and
// the daemon's processor time grows with the mounts, not with their square (each change is
// applied alone). Figures, printed: the opens' p50/p99/max and the daemon's time per mount.
TEST_F(FileFilterDaemonTest, AUsersStormOfMountsHoldsNoOtherOpenAndCostsTheDaemonLinearTime) {
    ::chmod(tmpfs_.Root().c_str(), 0755);
    Start();
    Scanner scanner(Scanner::Mode::AtOnce, Paths());
    ASSERT_TRUE(scanner.Connected());
    const std::string file = tmpfs_.Mount() + "/reopened.txt";
    std::vector<double> perMount;
    for (const int count : {1000, 2000, 4000}) {
        const std::string point = tmpfs_.Mount() + "/storm" + std::to_string(count);
        std::filesystem::create_directories(point);
        fsfilter_testing::Reopener reopener;
        ASSERT_TRUE(reopener.Start(file, 1000));
        // The reopens run before the storm too; what the daemon's mount work had to do before
        // (the machine's namespaces, the last storm's end) is done.
        ASSERT_TRUE(WaitFor([&] { return scanner.Requests() > 0; }));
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

TEST_F(FileFilterDaemonTest, AFloodOfOpensStaysWithinTheDaemonsDescriptorsAndTheClientsQueue) {
    // Descriptors for a few dozen held opens beside what the daemon keeps for itself (a
    // batch of events of each of its three groups, and its sockets: 558).
    constexpr size_t kDescriptors = 558 + 60;
    constexpr int kOpens = 150;
    std::vector<std::string> files;
    for (int i = 0; i < kOpens; ++i) files.push_back(tmpfs_.Write("flood/f" + std::to_string(i), "bytes"));
    ASSERT_TRUE(daemon_.Start(VFSFLT_PROGRAM, tmpfs_.Root(), {tmpfs_.Mount()}, 60s, kDescriptors));
    // A scanner that takes nothing: every request it is sent stays untaken.
    Scanner scanner(Scanner::Mode::Silent, Paths());
    ASSERT_TRUE(scanner.Connected());
    std::vector<pid_t> openers;
    for (const std::string& file : files) openers.push_back(fsfilter_testing::StartOpenInChild(file));

    // The opens beyond what the daemon can hold go on at once; the others wait.
    std::set<pid_t> done;
    std::map<pid_t, int> results;
    ASSERT_TRUE(WaitFor([&] {
        for (pid_t opener : openers) {
            int status = 0;
            if (!done.count(opener) && ::waitpid(opener, &status, WNOHANG) == opener) {
                done.insert(opener);
                results[opener] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
        return done.size() >= size_t(kOpens) - 60;
    })) << done.size();
    EXPECT_LT(done.size(), size_t(kOpens));
    // The client was sent no more than it may leave untaken.
    EXPECT_EQ(scanner.Requests(), 32);
    EXPECT_LE(daemon_.Descriptors(), int(kDescriptors));

    // Gone, the daemon lets the held ones go.
    daemon_.Kill(SIGKILL);
    for (pid_t opener : openers) {
        if (!done.count(opener)) results[opener] = fsfilter_testing::WaitOpen(opener);
    }
    for (const auto& [opener, result] : results) EXPECT_EQ(result, 0) << opener;
    EXPECT_EQ(scanner.Requests(), 32);
    daemon_.Wait();
}

// Its settings and its folder on the file system it watches, the daemon reads its setting
// of looks without sleeping while a run of opens keeps its serving thread looking: that
// read's own open must never wait for the thread that is to answer it.
TEST_F(FileFilterDaemonTest, ARunOfOpensIsAnsweredWhileTheSettingOnTheWatchedMountChanges) {
    std::vector<std::string> files;
    for (int i = 0; i < 8; ++i) files.push_back(tmpfs_.Write("run/f" + std::to_string(i), "bytes"));
    ASSERT_TRUE(daemon_.Start(VFSFLT_PROGRAM, tmpfs_.Mount(), tmpfs_.Mount())) << "vfsflt did not come up";
    // No scanner: the daemon answers each open itself, at once, so the opens come in a run.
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

TEST_F(FileFilterDaemonTest, AScannerReadingTheGroupJudgesAloneAndWhatItHeldGoesOnWhenItGoes) {
    const std::string clean = tmpfs_.Write("reader-clean.bin", "fine");
    const std::string evil = tmpfs_.Write("reader-evil.bin", "EVIL bytes");
    const std::string late = tmpfs_.Write("reader-late.bin", "EVIL later");
    Start();
    pid_t held = -1;
    {
        GroupReader reader(Paths());
        ASSERT_TRUE(reader.Reads());
        EXPECT_EQ(fsfilter_testing::OpenInChild(clean), 0);
        EXPECT_EQ(fsfilter_testing::OpenInChild(evil), EPERM);
        // It dies while it holds an open it read: the daemon lets that open go.
        reader.Hold();
        held = fsfilter_testing::StartOpenInChild(clean);
        ASSERT_TRUE(WaitFor([&] { return reader.Held() == 1; }));
        EXPECT_EQ(fsfilter_testing::WaitOpen(held, 200ms), -1);
    }
    EXPECT_EQ(fsfilter_testing::WaitOpen(held, 10s), 0);
    // The daemon reads the opens again: without a scanner they go on, and with one that
    // reads none itself they are judged as before.
    EXPECT_EQ(fsfilter_testing::WaitOpen(fsfilter_testing::StartOpenInChild(late), 10s), 0);
    ::utimensat(AT_FDCWD, late.c_str(), nullptr, 0);
    Scanner scanner(Scanner::Mode::AtOnce, Paths());
    ASSERT_TRUE(scanner.Connected());
    EXPECT_EQ(fsfilter_testing::WaitOpen(fsfilter_testing::StartOpenInChild(late), 10s), EPERM);
}

// The next record of a port, waited for at most `limit`.
bool NextRecord(int port, Record* record, UniqueFd* passed, std::chrono::milliseconds limit = 10s) {
    pollfd ready{port, POLLIN, 0};
    int fd = -1;
    if (::poll(&ready, 1, int(limit.count())) != 1 || ReceiveRecord(port, record, &fd) != 0) return false;
    passed->Reset(fd);
    return true;
}

TEST_F(FileFilterDaemonTest, AClientReadsTheOpensAtOnceWhileOneTheDaemonReadWaitsAndHearsWhenItsNumberIsFree) {
    const std::string slow = tmpfs_.Write("handover-slow.bin", "fine, judged slowly");
    const std::string other = tmpfs_.Write("handover-other.bin", "fine too");
    Start();
    UniqueFd group;
    const UniqueFd scan(Connect(PortKind::Scan, Paths(), &group));
    const UniqueFd abort(Connect(PortKind::Abort, {}));
    ASSERT_TRUE(scan && abort && group);
    // An open the daemon read and asked about, its verdict not given yet.
    const pid_t slowOpener = fsfilter_testing::StartOpenInChild(slow);
    Record request;
    UniqueFd file;
    ASSERT_TRUE(NextRecord(scan.Get(), &request, &file));
    const auto message = DecodeScanMessage(request.body);
    ASSERT_TRUE(message && message->answerHandle != 0);
    const int daemonNumber = int(message->answerHandle) - 1;
    ASSERT_EQ(SendRecord(scan.Get(), {uint32_t(Tag::Reply), 0, request.id, {0x39, 0x05, 0, 0}}), 0);

    // Command 4's result comes at once and names that open's number.
    const auto readOpens = EncodeCommand({uint32_t(CommandCode::ReadOpens), 0, 0, 0});
    ASSERT_EQ(SendRecord(scan.Get(), {uint32_t(Tag::Command), 0, 1,
                                      std::vector<uint8_t>(readOpens.begin(), readOpens.end())}),
              0);
    Record result;
    UniqueFd closes;
    ASSERT_TRUE(NextRecord(scan.Get(), &result, &closes, 2s));
    ASSERT_EQ(result.tag, uint32_t(Tag::CommandResult));
    ASSERT_EQ(result.status, 0u);
    const auto handOver = DecodeHandOver(result.body);
    ASSERT_TRUE(handOver);
    EXPECT_EQ(handOver->numbers, std::vector<int>{daemonNumber});

    // Another open meanwhile reaches the client through the group, and goes on once
    // answered, while the first still waits.
    const pid_t otherOpener = fsfilter_testing::StartOpenInChild(other);
    pollfd readable{group.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 10000), 1);
    alignas(fanotify_event_metadata) char buffer[4096];
    ASSERT_GT(::read(group.Get(), buffer, sizeof buffer), 0);
    const UniqueFd otherFile(reinterpret_cast<fanotify_event_metadata*>(buffer)->fd);
    ASSERT_TRUE(otherFile);
    const auto allow = [&](const UniqueFd& open) {
        const fanotify_response answer{open.Get(), FAN_ALLOW};
        return ::write(group.Get(), &answer, sizeof answer) == ssize_t(sizeof answer);
    };
    // Under the daemon's number the answer would reach the daemon's open: it waits.
    const bool sameNumber = otherFile.Get() == daemonNumber;
    if (!sameNumber) {
        ASSERT_TRUE(allow(otherFile));
        EXPECT_EQ(fsfilter_testing::WaitOpen(otherOpener, 10s), 0);
    }
    EXPECT_EQ(fsfilter_testing::WaitOpen(slowOpener, 100ms), -1);

    // The verdict comes: the daemon answers its open, then says the number is free.
    const auto verdict = EncodeCommand({uint32_t(CommandCode::ScanResult), message->scanId, 1337,
                                        uint64_t(Verdict::Clean)});
    ASSERT_EQ(SendRecord(scan.Get(), {uint32_t(Tag::Command), 0, kUnansweredVerdict,
                                      std::vector<uint8_t>(verdict.begin(), verdict.end())}),
              0);
    Record freed;
    UniqueFd none;
    ASSERT_TRUE(NextRecord(abort.Get(), &freed, &none));
    const auto freedMessage = DecodeAbortMessage(freed.body);
    ASSERT_TRUE(freedMessage);
    EXPECT_EQ(freedMessage->kind, uint32_t(MessageKind::NumberFree));
    EXPECT_EQ(freedMessage->scanId, uint64_t(daemonNumber));
    EXPECT_EQ(fsfilter_testing::WaitOpen(slowOpener, 10s), 0);
    if (sameNumber) {
        ASSERT_TRUE(allow(otherFile));
        EXPECT_EQ(fsfilter_testing::WaitOpen(otherOpener, 10s), 0);
    }
    group.Reset();
}

TEST_F(FileFilterDaemonTest, HeldOpensCompleteWhenTheDaemonDies) {
    const std::string file = tmpfs_.Write("held.bin", "EVIL held");
    Start();
    Scanner scanner(Scanner::Mode::ReplyOnly, Paths());
    ASSERT_TRUE(scanner.Connected());
    std::atomic<int> result{-1};
    std::thread opener([&] { result = fsfilter_testing::OpenInChild(file); });
    ASSERT_TRUE(WaitFor([&] { return scanner.Requests() == 1; }));
    EXPECT_EQ(result.load(), -1);
    daemon_.Kill(SIGKILL);
    opener.join();
    EXPECT_EQ(result.load(), 0);
    daemon_.Wait();
}

TEST_F(FileFilterDaemonTest, AStoppedDaemonTellsTheClientItUnloads) {
    Start();
    Scanner scanner(Scanner::Mode::Judge, Paths());
    ASSERT_TRUE(scanner.Connected());
    std::optional<AbortMessage> message;
    std::thread reader([&] { message = scanner.NextAbort(); });
    daemon_.Kill(SIGTERM);
    reader.join();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->kind, 2u);
    EXPECT_EQ(daemon_.Wait(), 0);
}

}  // namespace
